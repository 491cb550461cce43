"""Bytes that are not UTF-8, handed to the engine from Python, fail the one who handed them over
with a clear error: a tool's result is the tool's failure, which the model is told, and a node's
write is the node's failure. Nothing reaches a store or a stream that could not carry it."""

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.graphs import chain, definition, registry_of
from fixtures.model_server import ScriptedReply, ScriptedToolCall
from fixtures.python_tools import PoolTool, Tool


@pytest.mark.parametrize("tool_class", [Tool, PoolTool], ids=["inline", "pool"])
def test_a_tool_result_that_is_not_utf8_is_a_failed_tool_message(model_server, tool_class):
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "raw", "{}")]),
                         ScriptedReply(text="That tool is broken."))
    result = agent(schema_provider(model_server), [tool_class("raw", answer=lambda arguments: b"\xff")]).run(
        asks("Read it"))

    answer = result.output["messages"][2]
    assert (answer["tool_status"], answer["content"]) == ("failed", 'Tool "raw" returned text that is not valid UTF-8')
    assert result.output["messages"][-1]["content"] == "That tool is broken."
    second = model_server.requests[1]
    assert second.wire.tool_results(second.body) == [("call-1", 'Tool "raw" returned text that is not valid UTF-8')]


def native_text(text):
    return bx.provider_messages_write([bx.ProviderMessage(bx.ProviderRole.User, [bx.Text(text)])])


@pytest.mark.parametrize("output, message", [
    (lambda: [native_text(b"\xff")], "Node 'a' wrote text that is not valid UTF-8 to channel 'messages'"),
    (lambda: [bx.ChannelWrite(b"\xffx", 1)], "Node 'a' wrote to channel '\ufffdx', which the graph does not declare"),
    (lambda: bx.Command(goto_node=b"\xff"), "Node 'a' returned a Command to '\ufffd', which is not a node of the graph"),
], ids=["value", "channel", "goto"])
@pytest.mark.parametrize("store", [None, bx.InMemoryCheckpointStore], ids=["no-store", "store"])
def test_a_node_output_that_is_not_utf8_fails_the_node(output, message, store):
    graph = definition({"a": "t"}, chain("a"), {"messages": {"reducer": "append", "default": []}})
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), store and store(), registry_of(t=lambda input: output()))
    with pytest.raises(ValueError) as raised:
        engine.run(bx.RunConfig(thread_id="t"))
    assert str(raised.value) == message
    assert raised.value.node_name == "a"


def test_a_tool_whose_definition_is_not_utf8_is_refused_when_the_graph_compiles(model_server):
    class BadName(Tool):
        def get_definition(self):
            return bx.ChatTool(name=b"we\xffather", description="", parameters={"type": "object"})

    with pytest.raises(ValueError, match="the definition of tool 'we\ufffdather' holds text that is not valid UTF-8"):
        agent(schema_provider(model_server), [BadName("weather")])
