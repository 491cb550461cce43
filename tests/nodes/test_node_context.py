"""NodeContext: the provider, tools, model, instructions and extra settings a graph's nodes are
built with."""

import gc
import re
import weakref

import pytest

import brindlax_engine as bx


class Named(bx.Provider):
    def __init__(self):
        super().__init__("python.named")

    def get_name(self):
        return "named"


def test_defaults():
    context = bx.NodeContext()
    assert context.provider is None
    assert (context.model, context.instructions, context.extra_config) == ("", "", {})


def test_defaults_share_no_extra_config():
    first, second = bx.NodeContext(), bx.NodeContext()
    first.extra_config = {"a": 1}
    assert second.extra_config == {}


def test_fields_by_position_and_keyword():
    provider = Named()
    by_position = bx.NodeContext(provider, [], "gpt", "be brief", {"k": [1, 2]})
    by_keyword = bx.NodeContext(extra_config={"k": [1, 2]}, instructions="be brief", model="gpt", provider=provider)
    for context in (by_position, by_keyword):
        assert context.provider is provider
        assert (context.model, context.instructions, context.extra_config) == ("gpt", "be brief", {"k": [1, 2]})


def test_extra_config_reads_are_copies_and_any_value_is_taken():
    context = bx.NodeContext(extra_config={"k": 1})
    context.extra_config["k"] = 2
    assert context.extra_config == {"k": 1}
    context.extra_config = [1, "two"]
    assert context.extra_config == [1, "two"]


def test_provider_can_be_replaced_and_cleared():
    first, second = Named(), Named()
    context = bx.NodeContext(provider=first)
    context.provider = second
    assert context.provider is second
    context.provider = None
    assert context.provider is None


@pytest.mark.parametrize("provider", [42, "provider", object()])
def test_an_object_that_is_no_provider_is_a_cast_error(provider):
    refused = re.escape(f"Unable to cast Python instance of type {type(provider)!r}: "
                        f"provider is {type(provider).__name__}; it must be a Provider or None")
    with pytest.raises(RuntimeError, match=f"^{refused}$"):
        bx.NodeContext(provider=provider)
    context = bx.NodeContext(provider=Named())
    with pytest.raises(RuntimeError, match=f"^{refused}$"):
        context.provider = provider
    assert isinstance(context.provider, Named)


def test_engine_copies_keep_the_python_provider_alive(engine_made):
    provider = Named()
    provider.marker = "still here"
    watch = weakref.ref(provider)
    copy = engine_made.copy_node_context(bx.NodeContext(provider=provider))
    del provider
    gc.collect()
    assert copy.provider.marker == "still here"
    del copy
    gc.collect()
    assert watch() is None


def test_contexts_take_attributes():
    context = bx.NodeContext()
    context._pytools = ["a python tool"]
    assert context._pytools == ["a python tool"]


def test_native_tools_become_the_tool_set_in_order(engine_made):
    context = bx.NodeContext(tools=[engine_made.native_tool("search"), engine_made.native_tool("fetch")])
    assert engine_made.tool_names(context) == ["search", "fetch"]
    assert engine_made.run_tool(context, "fetch", '{"url": "x"}') == 'fetch:{"url":"x"}'


def test_the_tool_set_keeps_native_tools_alive(engine_made):
    tool = engine_made.native_tool("search")
    context = bx.NodeContext(tools=[tool])
    del tool
    gc.collect()
    assert engine_made.run_tool(context, "search", "{}") == "search:{}"


def test_default_context_has_no_tools(engine_made):
    assert engine_made.tool_names(bx.NodeContext()) == []


class PythonTool:
    def get_name(self):
        return "py"


@pytest.mark.parametrize("tools, named", [([PythonTool()], "PythonTool"), (["search"], "str"), ("search", "str")])
def test_a_tool_that_is_not_native_is_refused_with_the_way_that_works(tools, named):
    with pytest.raises(TypeError, match=rf"takes native Tool objects only.* type '{named}'.*ctx\._pytools = \[tool\]"):
        bx.NodeContext(tools=tools)


def test_tools_that_are_not_a_list_are_incompatible_arguments():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        bx.NodeContext(tools=42)


def test_a_tuple_of_native_tools_is_taken(engine_made):
    context = bx.NodeContext(tools=(engine_made.native_tool("search"),))
    assert engine_made.tool_names(context) == ["search"]


@pytest.mark.parametrize("tools", [[PythonTool()], []], ids=["python-tools", "empty"])
def test_assigning_tools_is_refused_since_the_graph_would_never_see_them(tools):
    context = bx.NodeContext()
    with pytest.raises(AttributeError, match=r"NodeContext\.tools cannot be assigned.*ctx\._pytools = \[tool\]"):
        context.tools = tools
    assert not hasattr(context, "tools")
    context.model, context.note = "gpt", "other attributes are set as before"
    assert (context.model, context.note) == ("gpt", "other attributes are set as before")


def test_a_none_tool_is_refused_like_a_null_tool(engine_made):
    with pytest.raises(ValueError, match="ToolSet cannot own a null Tool"):
        bx.NodeContext(tools=[engine_made.native_tool("search"), None])


def test_there_is_no_tools_property(engine_made):
    assert not hasattr(bx.NodeContext(tools=[engine_made.native_tool("search")]), "tools")


def test_a_schema_provider_serves_the_nodes_of_a_graph():
    from fixtures.graphs import FunctionNode, chain, definition
    from fixtures.model_server import ModelServer
    from fixtures.provider_requests import request_for

    def ask(name, config, ctx):
        provider = ctx.provider  # the factory's copy of the context shares the provider
        return FunctionNode(name, lambda input: [
            bx.ChannelWrite("answer", provider.invoke(request_for(provider, input.state.get("question"))).text)])

    registry = bx.GraphRegistry()
    registry.register_type("ask", ask)
    with ModelServer() as server:
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source()))
        graph = definition({"ask": "ask"}, chain("ask"), {"question": None, "answer": None})
        engine = bx.GraphEngine.compile(graph, bx.NodeContext(provider=provider), registry=registry)
        result = engine.run(bx.RunConfig(input={"question": "ping"}))
    assert result.output["answer"] == "You said: ping"
    assert engine._pycontext.provider is provider
