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


def test_what_a_factory_returns_is_the_node_whatever_its_class(registration):
    register, registry = registration
    node_type = unique("duck")

    class Duck:  # no GraphNode base: a run method is all a node needs
        def run(self, input):
            return None

    register(node_type, lambda name, config, ctx: Duck())
    assert compile_with(node_type, registry).run(bx.RunConfig()).output == {}


def plain_function(input):
    return {"answer": 42}


NOT_NODES = {
    "a plain function": (lambda name, config, ctx: plain_function, "function"),
    "None": (lambda name, config, ctx: None, "NoneType"),
    "a run attribute that cannot be called": (lambda name, config, ctx: type("Odd", (), {"run": 1})(), "Odd"),
}


@pytest.mark.parametrize("factory, made", NOT_NODES.values(), ids=NOT_NODES.keys())
def test_a_factory_that_makes_no_node_fails_the_compile(registration, factory, made):
    register, registry = registration
    node_type = unique("not_a_node")
    register(node_type, factory)
    with pytest.raises(TypeError) as raised:
        compile_with(node_type, registry)
    assert str(raised.value).startswith(
        f"The factory of node 'first' returned an object of type '{made}', which has no run(input) method. "
        "A graph node is an object with a run(input) method, for example an instance of a "
        "brindlax_engine.GraphNode subclass")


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


# ---- what run(input) returns ----

def returning(result):
    """Runs a graph whose node "n" returns `result()`, beside a node "target" that logs a Send's "item" or its
    own name; returns the run's (output, trace)."""
    registry = bx.GraphRegistry()
    registry.register_type("n", lambda name, config, ctx: FunctionNode(name, lambda input: result()))
    registry.register_type("target", lambda name, config, ctx: FunctionNode(
        name, lambda input: [bx.ChannelWrite("log", input.state.get("item") or "target")]))
    graph = definition({"n": "n", "target": "target"}, chain("n"),
                       {"a": None, "b": None, "log": {"reducer": "append", "default": []}})
    ran = bx.GraphEngine.compile(graph, bx.NodeContext(), registry=registry).run(bx.RunConfig())
    return ran.output, ran.execution_trace


NOTHING = ({"a": None, "b": None, "log": []}, ["n"])


def empty_generator():
    yield from ()


@pytest.mark.parametrize("result", [None, [], (), empty_generator()],
                         ids=["None", "[]", "()", "an empty generator"])
def test_empty_results_write_nothing(result):
    assert returning(lambda: result) == NOTHING


RESULTS = {
    "a ChannelWrite": (lambda: bx.ChannelWrite("a", 1), {"a": 1, "b": None, "log": []}, ["n"]),
    "a Send": (lambda: bx.Send("target", {"item": "sent"}), {"a": None, "b": None, "log": ["sent"]}, ["n", "target"]),
    "a Command": (lambda: bx.Command("target", [bx.ChannelWrite("a", 1)]), {"a": 1, "b": None, "log": ["target"]},
                  ["n", "target"]),
    "a NodeResult": (lambda: bx.NodeResult([bx.ChannelWrite("b", 2)], bx.Command("target"), [bx.Send("target", {"item": 3})]),
                     {"a": None, "b": 2, "log": ["target", 3]}, ["n", "target", "target"]),
    "a list of all three": (lambda: [bx.ChannelWrite("a", 1), bx.Send("target", {"item": "s"}), bx.ChannelWrite("b", 2),
                                     bx.Command("target")],
                            {"a": 1, "b": 2, "log": ["target", "s"]}, ["n", "target", "target"]),
    "a generator": (lambda: (bx.ChannelWrite(c, 1) for c in "ab"), {"a": 1, "b": 1, "log": []}, ["n"]),
}


@pytest.mark.parametrize("result, output, trace", RESULTS.values(), ids=RESULTS.keys())
def test_results_become_writes_sends_and_a_command(result, output, trace):
    assert returning(result) == (output, trace)


def test_a_returned_node_result_is_copied():
    kept = bx.NodeResult([bx.ChannelWrite("a", "original")])
    registry = bx.GraphRegistry()
    registry.register_type("n", lambda name, config, ctx: FunctionNode(name, lambda input: kept))
    engine = bx.GraphEngine.compile(definition({"n": "n"}, chain("n"), {"a": None}), bx.NodeContext(), registry=registry)
    engine.set_node_cache_enabled("n", True, bx.CacheScope.Reusable)
    assert engine.run(bx.RunConfig()).output == {"a": "original"}
    kept.writes[0].value = "changed after the run"
    assert engine.run(bx.RunConfig()).output == {"a": "original"}  # replayed from the cache
    assert engine.node_cache_stats()["hits"] == 1


NOT_A_RESULT = "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; "
REFUSED = {
    "a str": (lambda: "abc", NOT_A_RESULT + "got <class 'str'>"),
    "bytes": (lambda: b"abc", NOT_A_RESULT + "got <class 'bytes'>"),
    "an empty str": (lambda: "", NOT_A_RESULT + "got <class 'str'>"),
    "a dict of channel values": (lambda: {"k": 1}, NOT_A_RESULT + "got <class 'dict'>. A node writes channels with "
                                 "ChannelWrite objects: return [ChannelWrite(channel, value), ...] in place of a dict "
                                 "of channel values."),
    "an empty dict": (lambda: {}, NOT_A_RESULT + "got <class 'dict'>. A node writes channels with ChannelWrite "
                               "objects: return [ChannelWrite(channel, value), ...] in place of a dict of channel "
                               "values."),
    "a list of dicts": (lambda: [{"k": 1}], "run(input) result list must contain ChannelWrite / Send / Command "
                                            "instances; got <class 'dict'>"),
    "an int": (lambda: 42, "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or "
                           "None; got <class 'int'>"),
    "two Commands": (lambda: [bx.Command("x"), bx.Command("y")],
                     "run(input) returned multiple Command instances; only one is allowed per node."),
    "a Command and an int": (lambda: [bx.Command("x"), 7], "run(input) result list must contain ChannelWrite / Send / "
                                                           "Command instances; got <class 'int'>"),
}


@pytest.mark.parametrize("result, message", REFUSED.values(), ids=REFUSED.keys())
def test_other_results_fail_the_node_with_a_type_error(result, message):
    with pytest.raises(TypeError) as raised:
        returning(result)
    assert str(raised.value) == message
    assert (raised.value.node_name, raised.value.attempts) == ("n", 1)


# ---- NodeInterrupt ----

class Bare(bx.NodeInterrupt):
    """An interrupt without reason or value attributes."""

    def __init__(self):
        Exception.__init__(self)


def interrupt_of(raising):
    """Runs a node that calls `raising()` on a fresh run; returns the interrupt (node, value, reason)."""
    registry = bx.GraphRegistry()
    registry.register_type("n", lambda name, config, ctx: FunctionNode(name, lambda input: raising()))
    engine = bx.GraphEngine.compile(definition({"n": "n"}, chain("n"), {"a": None}), bx.NodeContext(),
                                    bx.InMemoryCheckpointStore(), registry)
    result = engine.run(bx.RunConfig(thread_id="t"))
    assert result.interrupted and result.output == {"a": None}
    reason = engine.get_state_history("t", 1)[0].metadata["interrupt"]["reason"]
    return result.interrupt_node, result.interrupt_value, reason


def raise_(error):
    raise error


class Later(bx.NodeInterrupt):
    pass


def interrupting_generator():
    yield bx.ChannelWrite("a", "discarded")
    raise bx.NodeInterrupt("halfway", 1)


INTERRUPTS = {
    "reason and value": (lambda: raise_(bx.NodeInterrupt("approve?", {"amount": 3})), {"amount": 3}, "approve?"),
    "a reason of None": (lambda: raise_(bx.NodeInterrupt(None, "v")), "v", "None"),
    "a value of None": (lambda: raise_(bx.NodeInterrupt("why")), None, "why"),
    "no reason or value attributes": (lambda: raise_(Bare()), None, ""),
    "a subclass": (lambda: raise_(Later("later", [1])), [1], "later"),
    "raised while the result is iterated": (interrupting_generator, 1, "halfway"),
}


@pytest.mark.parametrize("raising, value, reason", INTERRUPTS.values(), ids=INTERRUPTS.keys())
def test_a_node_interrupt_becomes_the_engines_interrupt(raising, value, reason):
    assert interrupt_of(raising) == ("n", value, reason)


def test_without_the_packages_node_interrupt_it_is_an_ordinary_error(monkeypatch):
    import brindlax_engine

    node_interrupt = brindlax_engine.NodeInterrupt
    error = node_interrupt("no longer special")
    monkeypatch.delattr(brindlax_engine, "NodeInterrupt")
    with pytest.raises(node_interrupt) as raised:
        interrupt_of(lambda: raise_(error))
    assert raised.value is error and raised.value.node_name == "n"


def test_a_failing_reason_fails_the_node_instead():
    class BadReason:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        interrupt_of(lambda: raise_(bx.NodeInterrupt(BadReason())))
