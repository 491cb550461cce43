"""Graph nodes written in Python and the factories that make them: a factory is called once per
node when a graph is compiled, with the node's name, its config and a copy of the graph's
NodeContext, and may be registered with a GraphRegistry or process-wide with NodeFactory."""

import pytest

import brindlax_engine as bx
from brindlax_engine import _brindlax
from fixtures.graphs import FunctionNode, chain, definition, unique


def compile_with(node_type, registry=None, config=None, ctx=None):
    nodes = {"first": {"type": node_type, "config": config or {}}, "second": {"type": node_type}}
    return bx.GraphEngine.compile(definition(nodes, chain("first", "second")), ctx or bx.NodeContext(),
                                  registry=registry)


class Recorder:
    """A node factory that records what it is called with."""

    def __init__(self):
        self.calls = []

    def __call__(self, name, config, ctx):
        self.calls.append((name, config, ctx))
        return FunctionNode(name, lambda input: None)


@pytest.fixture
def scoped():
    """(register, registry): registers a factory with a fresh GraphRegistry."""
    registry = bx.GraphRegistry()
    return registry.register_type, registry


@pytest.fixture
def global_():
    """(register, registry): registers a factory process-wide; the registry is None."""
    return bx.NodeFactory.register_type, None


@pytest.fixture(params=["scoped", "global_"])
def registration(request):
    return request.getfixturevalue(request.param)


def test_a_factory_is_called_once_per_node_with_name_config_and_context(registration):
    register, registry = registration
    node_type, factory = unique("recorded"), Recorder()
    register(node_type, factory)
    ctx = bx.NodeContext(model="m", instructions="be brief", extra_config={"tenant": "acme"})
    compile_with(node_type, registry, config={"depth": 2, "tags": ["a", None]}, ctx=ctx)
    assert [(name, config) for name, config, _ in factory.calls] == [("first", {"depth": 2, "tags": ["a", None]}),
                                                                      ("second", {})]
    given = factory.calls[0][2]
    assert isinstance(given, bx.NodeContext) and given is not ctx
    assert (given.model, given.instructions, given.extra_config) == ("m", "be brief", {"tenant": "acme"})


def test_what_a_factory_returns_is_the_node_whatever_its_type(registration):
    register, registry = registration
    node_type = unique("none")
    register(node_type, lambda name, config, ctx: None)
    assert compile_with(node_type, registry).name == "graph"


def test_a_factory_error_leaves_compile_as_itself(registration):
    register, registry = registration
    node_type, error = unique("failing"), LookupError("no model for this node")

    def factory(name, config, ctx):
        raise error

    register(node_type, factory)
    with pytest.raises(LookupError) as raised:
        compile_with(node_type, registry)
    assert raised.value is error


@pytest.mark.parametrize("factory", [None, 42, "factory"])
def test_a_factory_must_be_callable(registration, factory):
    register, registry = registration
    node_type = unique("refused")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        register(node_type, factory)
    assert node_type not in bx.export_schema(registry)["node_types"]
    assert node_type not in _brindlax._python_factories


# ---- process-wide registrations ----

def test_a_global_factory_lives_in_the_module_dict_and_is_looked_up_when_nodes_are_made():
    node_type, first, second = unique("swapped"), Recorder(), Recorder()
    bx.NodeFactory.register_type(node_type, first)
    assert _brindlax._python_factories[node_type] is first
    assert node_type in bx.export_schema()["node_types"]
    _brindlax._python_factories[node_type] = second
    compile_with(node_type)
    assert (len(first.calls), len(second.calls)) == (0, 2)


def test_a_global_type_is_found_by_registries_that_fall_back_to_it():
    node_type, factory = unique("fallback"), Recorder()
    bx.NodeFactory.register_type(node_type, factory)
    compile_with(node_type, bx.GraphRegistry(global_fallback=True))
    assert len(factory.calls) == 2
    with pytest.raises(RuntimeError, match=f"E5 nodes.first.type: Unknown node type '{node_type}'"):
        compile_with(node_type, bx.GraphRegistry())


def test_a_type_removed_from_the_module_dict_cannot_make_nodes():
    node_type = unique("removed")
    bx.NodeFactory.register_type(node_type, Recorder())
    del _brindlax._python_factories[node_type]
    with pytest.raises(RuntimeError) as raised:
        compile_with(node_type)
    assert str(raised.value) == (
        f"brindlax: node type '{node_type}' is registered with the C++ NodeFactory but missing from the Python "
        "factory registry \u2014 did you call register_type from a different interpreter?"
    )


def test_a_dict_entry_that_is_not_callable_cannot_make_nodes():
    node_type = unique("number")
    bx.NodeFactory.register_type(node_type, Recorder())
    _brindlax._python_factories[node_type] = 7
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        compile_with(node_type)


def test_a_module_dict_replaced_by_something_else_refuses_registrations(monkeypatch):
    # Writing into a dict() copy would report success and lose the registration.
    monkeypatch.setattr(_brindlax, "_python_factories", [("kept", Recorder())])
    node_type = unique("lost")
    with pytest.raises(TypeError, match="^NodeFactory.register_type: the module attribute _python_factories must be "
                                        "a dict, not <class 'list'>; the registration would be lost$"):
        bx.NodeFactory.register_type(node_type, Recorder())
    assert node_type not in bx.export_schema()["node_types"]


def test_a_module_dict_replaced_by_a_mapping_is_still_read(monkeypatch):
    node_type, factory = unique("pairs"), Recorder()
    bx.NodeFactory.register_type(node_type, factory)
    monkeypatch.setattr(_brindlax, "_python_factories", [(node_type, factory)])
    compile_with(node_type)
    assert len(factory.calls) == 2


def test_the_internal_function_is_looked_up_at_call_time(monkeypatch):
    called = []
    monkeypatch.setattr(_brindlax, "_register_python_factory_internal", called.append)
    node_type = unique("wrapped")
    bx.NodeFactory.register_type(node_type, Recorder())
    assert called == [node_type]
    assert node_type not in bx.export_schema()["node_types"]


def test_node_factory_is_the_process_wide_singleton():
    with pytest.raises(TypeError, match="NodeFactory: No constructor defined!$"):
        bx.NodeFactory()
    node_type = unique("kept")
    factory = bx.NodeFactory.instance()
    assert factory is bx.NodeFactory.instance()
    factory.register_type(node_type, Recorder())
    del factory
    assert node_type in bx.export_schema()["node_types"]
