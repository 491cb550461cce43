"""Registries of node types, reducers and conditions: scoped GraphRegistry objects, and the
process-wide ReducerRegistry and ConditionRegistry whose Python entries live in the module dicts
_python_reducers and _python_conditions. The engine calls the Python reducers and conditions
while a graph runs."""

import re

import pytest

import brindlax_engine as bx
from brindlax_engine import _brindlax
from fixtures.graphs import END, START, chain, definition, node_type, unique


def writer(channel, *values):
    """A node function that writes each value to `channel`."""
    return lambda input: [bx.ChannelWrite(channel, value) for value in values]


def reducing_graph(reducer):
    """One node writing 2 and then 3 to a channel with `reducer`, starting from 1."""
    return definition({"w": "w"}, chain("w"), {"total": {"reducer": reducer, "default": 1}})


def routing_graph(condition):
    """`route` goes, by `condition`, to node "left" or "right", which each write their name."""
    return definition(
        {"route": "noop", "left": "mark", "right": "mark"},
        [(START, "route"), {"from": "route", "condition": condition, "routes": {"l": "left", "r": "right"}},
         ("left", END), ("right", END)],
        {"went": None, "hint": {"default": "r"}},
    )


def run(definition, registry=None, input=None):
    registry = registry or bx.GraphRegistry(global_fallback=True)
    return bx.GraphEngine.compile(definition, bx.NodeContext(), registry=registry).run(bx.RunConfig(input=input or {}))


def with_nodes(registry):
    """The node types of the two graphs above."""
    registry.register_type("w", node_type(writer("total", 2, 3)))
    registry.register_type("noop", node_type(lambda input: None))
    registry.register_type("mark", node_type(lambda input: [bx.ChannelWrite("went", input.ctx.step)]))
    return registry


# ---- GraphRegistry ----

FALLBACKS = {
    "no argument": ((), False),
    "None": ((None,), False),
    "True": ((True,), True),
    "keyword 1": ({"global_fallback": 1}, True),
    "0.0": ((0.0,), False),
}


@pytest.mark.parametrize("arguments, falls_back", FALLBACKS.values(), ids=FALLBACKS.keys())
def test_a_registry_falls_back_to_the_process_wide_registrations_when_asked(arguments, falls_back):
    global_type = unique("global_type")
    bx.NodeFactory.register_type(global_type, node_type(lambda input: None))
    registry = bx.GraphRegistry(**arguments) if isinstance(arguments, dict) else bx.GraphRegistry(*arguments)
    assert (global_type in registry.export_schema()["node_types"]) is falls_back


@pytest.mark.parametrize("argument", ["x", [], {}])
def test_global_fallback_must_be_a_truth_value(argument):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        bx.GraphRegistry(argument)


@pytest.mark.parametrize("method", ["register_type", "register_reducer", "register_condition"])
@pytest.mark.parametrize("callable_", [None, 42])
def test_registrations_take_callables_only(method, callable_):
    registry = bx.GraphRegistry()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(registry, method)("thing", callable_)
    schema = registry.export_schema()
    assert "thing" not in schema["node_types"] + schema["reducers"] + [c["name"] for c in schema["conditions"]]


def test_a_registry_exports_what_graphs_compiled_with_it_can_name():
    registry = with_nodes(bx.GraphRegistry())
    registry.register_reducer("sum", lambda current, incoming: current + incoming)
    registry.register_condition("side", lambda state: "l")
    schema = registry.export_schema()
    assert schema == {
        "schema_version": 1,
        "node_types": ["intent_classifier", "llm_call", "mark", "noop", "subgraph", "tool_dispatch", "w"],
        "reducers": ["append", "overwrite", "sum"],
        "conditions": [{"name": "has_tool_calls", "route_keys": ["false", "true"]}, {"name": "route_channel"},
                       {"name": "side"}],
    }
    assert bx.export_schema(registry) == schema


def test_a_scoped_reducer_gets_python_values_and_its_result_is_stored():
    calls = []

    def merge(current, incoming):
        calls.append((current, incoming))
        return {"sum": (current if isinstance(current, int) else current["sum"]) + incoming}

    registry = with_nodes(bx.GraphRegistry())
    registry.register_reducer("merge", merge)
    assert run(reducing_graph("merge"), registry).output["total"] == {"sum": 6}
    assert calls == [(1, 2), ({"sum": 3}, 3)]


def test_a_scoped_condition_routes_on_the_state():
    registry = with_nodes(bx.GraphRegistry())
    registry.register_condition("by_hint", lambda state: state.get("hint")[0])
    assert run(routing_graph("by_hint"), registry, {"hint": "left"}).execution_trace == ["route", "left"]
    assert run(routing_graph("by_hint"), registry).execution_trace == ["route", "right"]


def test_a_condition_state_is_a_view_detached_after_the_call():
    kept = []
    registry = with_nodes(bx.GraphRegistry())
    registry.register_condition("keep", lambda state: kept.append(state) or "l")
    run(routing_graph("keep"), registry)
    with pytest.raises(RuntimeError, match="^GraphState used after the call that received it returned"):
        kept[0].get("hint")


@pytest.mark.parametrize("answer", [None, 1, ["l"]])
def test_a_condition_must_answer_with_a_string(answer):
    registry = with_nodes(bx.GraphRegistry())
    registry.register_condition("bad", lambda state: answer)
    reason = re.escape(f"Unable to cast Python instance of type {type(answer)!r}: the condition returned "
                       f"{type(answer).__name__}; it must return str, bytes or bytearray")
    with pytest.raises(RuntimeError, match=f"^{reason}$"):
        run(routing_graph("bad"), registry)


def test_an_error_in_a_reducer_or_condition_reaches_the_caller_as_itself():
    error = KeyError("no such total")
    registry = with_nodes(bx.GraphRegistry())
    registry.register_reducer("broken", lambda current, incoming: (_ for _ in ()).throw(error))
    with pytest.raises(KeyError) as raised:
        run(reducing_graph("broken"), registry)
    assert raised.value is error


def test_a_compiled_engine_keeps_the_registry_it_was_compiled_with():
    registry = with_nodes(bx.GraphRegistry())
    registry.register_reducer("pick", lambda current, incoming: "first")
    engine = bx.GraphEngine.compile(reducing_graph("pick"), bx.NodeContext(), registry=registry)
    registry.register_reducer("pick", lambda current, incoming: "second")
    assert engine.run(bx.RunConfig()).output["total"] == "first"
    assert run(reducing_graph("pick"), registry).output["total"] == "second"


def test_an_isolated_registry_knows_the_builtins_but_not_the_process_wide_names():
    name = unique("sum")
    bx.ReducerRegistry.register_reducer(name, lambda current, incoming: current + incoming)
    with pytest.raises(RuntimeError, match=f"E6 channels.total.reducer: Unknown reducer '{name}'"):
        run(reducing_graph(name), with_nodes(bx.GraphRegistry()))
    assert run(reducing_graph("append"), with_nodes(bx.GraphRegistry())).output["total"] == [1, 2, 3]
    assert run(reducing_graph(name), with_nodes(bx.GraphRegistry(True))).output["total"] == 6


# ---- process-wide reducers and conditions ----

def test_the_module_dicts_start_as_dicts():
    assert isinstance(_brindlax._python_reducers, dict) and isinstance(_brindlax._python_conditions, dict)


def test_a_process_wide_reducer_lives_in_the_module_dict_and_is_found_at_every_call():
    name = unique("sum")

    def add(current, incoming):
        return current + incoming

    bx.ReducerRegistry.register_reducer(name, add)
    assert _brindlax._python_reducers[name] is add
    assert run(reducing_graph(name), with_nodes(bx.GraphRegistry(True))).output["total"] == 6

    bx.ReducerRegistry.register_reducer(name, lambda current, incoming: current * 10 + incoming)
    assert run(reducing_graph(name), with_nodes(bx.GraphRegistry(True))).output["total"] == 123
    _brindlax._python_reducers[name] = lambda current, incoming: f"{current}+{incoming}"
    assert run(reducing_graph(name), with_nodes(bx.GraphRegistry(True))).output["total"] == "1+2+3"


def test_a_process_wide_condition_routes():
    name = unique("side")
    def left(state):
        return "l"

    bx.ConditionRegistry.register_condition(name, left)
    assert _brindlax._python_conditions[name] is left
    assert run(routing_graph(name), with_nodes(bx.GraphRegistry(True))).execution_trace == ["route", "left"]


MISSING = {
    "reducer": (bx.ReducerRegistry.register_reducer, "_python_reducers", reducing_graph,
                "brindlax: reducer '{}' is registered with the C++ ReducerRegistry but missing from the Python "
                "reducer registry \u2014 did you call register_reducer from a different interpreter?"),
    "condition": (bx.ConditionRegistry.register_condition, "_python_conditions", routing_graph,
                  "brindlax: condition '{}' is registered with the C++ ConditionRegistry but missing from the "
                  "Python condition registry \u2014 did you call register_condition from a different interpreter?"),
}


@pytest.mark.parametrize("register, dict_name, graph, message", MISSING.values(), ids=MISSING.keys())
def test_an_entry_removed_from_the_module_dict_fails_when_the_engine_calls_it(register, dict_name, graph, message):
    name = unique("gone")
    register(name, lambda *args: "l")
    del getattr(_brindlax, dict_name)[name]
    with pytest.raises(RuntimeError) as raised:
        run(graph(name), with_nodes(bx.GraphRegistry(True)))
    assert str(raised.value) == message.format(name)


@pytest.mark.parametrize("internal, graph", [
    (_brindlax._register_python_reducer_internal, reducing_graph),
    (_brindlax._register_python_condition_internal, routing_graph),
])
def test_the_internal_registration_does_not_look_at_the_dict(internal, graph):
    name = unique("later")
    internal(name)  # registers the engine's entry only
    with pytest.raises(RuntimeError, match=f"^brindlax: \\w+ '{name}' is registered with the C\\+\\+"):
        run(graph(name), with_nodes(bx.GraphRegistry(True)))


def test_an_entry_that_is_not_callable_fails_at_use():
    name = unique("number")
    bx.ReducerRegistry.register_reducer(name, lambda current, incoming: incoming)
    _brindlax._python_reducers[name] = 42
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        run(reducing_graph(name), with_nodes(bx.GraphRegistry(True)))


def test_the_internal_function_is_looked_up_at_call_time(monkeypatch):
    called = []
    monkeypatch.setattr(_brindlax, "_register_python_reducer_internal", called.append)
    name = unique("wrapped")
    bx.ReducerRegistry.register_reducer(name, lambda current, incoming: incoming)
    assert called == [name]


@pytest.mark.parametrize("register, dict_name", [
    (bx.ReducerRegistry.register_reducer, "_python_reducers"),
    (bx.ConditionRegistry.register_condition, "_python_conditions"),
])
def test_a_module_dict_replaced_by_something_else_refuses_registrations(monkeypatch, register, dict_name):
    monkeypatch.setattr(_brindlax, dict_name, [("a", "pair")])
    with pytest.raises(TypeError, match=f"the module attribute {dict_name} must be a dict, not <class 'list'>"):
        register(unique("lost"), lambda *args: None)


@pytest.mark.parametrize("cls", [bx.ReducerRegistry, bx.ConditionRegistry])
def test_the_process_wide_registries_are_singletons(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        cls()
    assert cls.instance() is cls.instance()


def test_export_schema_without_a_registry_is_the_process_wide_node_palette():
    node = unique("palette")
    bx.NodeFactory.register_type(node, node_type(lambda input: None))
    schema = bx.export_schema()
    assert schema == bx.export_schema(None)
    assert set(schema) == {"schema_version", "node_types"} and node in schema["node_types"]
