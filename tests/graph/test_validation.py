"""Graph validation: the report `validate` hands back instead of an exception from compile().

Without a registry `validate` compiles with the process-wide node types, reducers and
conditions; with one, with the registry's.
"""

import gc
import math

import pytest

import brindlax_engine as bx
from fixtures.graphs import registry_of

START, END = "__start__", "__end__"
ENTRY = {"from": START, "to": END}


def graph(edges=(ENTRY,), nodes=None, channels=None, **extra):
    definition = {"nodes": nodes or {}, "edges": list(edges), **extra}
    if channels is not None:
        definition["channels"] = channels
    return definition


# Each definition holds exactly one error: (code, path, witness, definition).
ONE_ERROR = {
    "unknown key": ("E3", "egdes", [], graph(egdes=[])),
    "reserved channel name": ("E4", "channels.__end__", END, graph(channels={END: {}})),
    "unknown node type": ("E5", "nodes.a.type", "teleport", graph([{"from": START, "to": "a"}], {"a": {"type": "teleport"}})),
    "unknown reducer": ("E6", "channels.c.reducer", "median", graph(channels={"c": {"reducer": "median"}})),
    "unknown condition": (
        "E7",
        "edges[0].condition",
        "coin_flip",
        graph([{"from": START, "condition": "coin_flip", "routes": {"heads": END}}]),
    ),
    "dangling edge": ("E8", "edges[0].to", "a", graph([{"from": START, "to": "a"}])),
    "routes miss a key": (
        "E9",
        "edges[0].routes",
        "true",
        graph([{"from": START, "condition": "has_tool_calls", "routes": {"false": END}}]),
    ),
    "barrier from the start": ("E11", "edges[1].from[0]", START, graph([ENTRY, {"from": [START], "to": END}])),
}


@pytest.mark.parametrize("code, path, witness, definition", ONE_ERROR.values(), ids=ONE_ERROR.keys())
def test_each_code_comes_with_its_path_and_witness(code, path, witness, definition):
    report = bx.validate(definition)
    assert [(d.code, d.severity, d.path, d.witness) for d in report.diagnostics] == [(code, "error", path, witness)]
    assert report.diagnostics[0].message
    assert not report
    assert report.has_errors()
    assert len(report.errors()) == 1
    assert report.warnings() == []


def test_a_clean_graph_gives_a_true_report():
    report = bx.validate(graph(channels={"log": {"reducer": "append", "default": []}}))
    assert report
    assert not report.has_errors()
    assert report.diagnostics == report.errors() == report.warnings() == []
    assert report.summary() == "The graph definition is clean."


def test_every_problem_is_reported_at_once_in_definition_order():
    report = bx.validate(
        graph(
            [{"from": START, "to": "a"}, {"from": START, "to": "ghost"}],
            {"a": {"type": "teleport"}},
            channels={"c": {"reducer": "median"}},
        )
    )
    assert [(d.code, d.path) for d in report.diagnostics] == [
        ("E6", "channels.c.reducer"),
        ("E5", "nodes.a.type"),
        ("E8", "edges[1].to"),
    ]


def test_summary_lists_every_diagnostic():
    report = bx.validate(graph([{"from": START, "to": "a"}]))
    assert report.summary() == (
        "1 error, 0 warnings:\n  error E8 edges[0].to: The edge enters 'a', which is not a node of the graph"
    )


def test_summary_points_a_legacy_definition_at_the_upgrade():
    summary = bx.validate(graph(schema_version=0)).summary()
    assert "error E3 schema_version: This engine reads schema_version 1, not 0" in summary
    assert "hint: This looks like a legacy definition: upgrade_topology() rewrites it into the current schema" in summary


@pytest.mark.parametrize("definition, kind", [(None, "null"), (42, "number"), ([ENTRY], "array"), ("graph", "string")])
def test_any_python_object_is_validated_as_its_json_form(definition, kind):
    (found,) = bx.validate(definition=definition).diagnostics
    assert (found.code, found.path, found.witness) == ("E3", "", definition)
    assert found.message == f"A graph definition must be a JSON object, not {kind}"


def test_repr_puts_severity_first_and_keeps_the_blanks_around_an_empty_path():
    (at_path,) = bx.validate(graph([{"from": START, "to": "a"}])).diagnostics
    (no_path,) = bx.validate([]).diagnostics
    assert repr(at_path) == "<error E8 edges[0].to: The edge enters 'a', which is not a node of the graph>"
    assert repr(no_path) == "<error E3 : A graph definition must be a JSON object, not array>"


def test_errors_returns_new_copies_each_call():
    report = bx.validate(graph([{"from": START, "to": "a"}]))
    first, second = report.errors()[0], report.errors()[0]
    assert first is not second
    assert repr(first) == repr(second) == repr(report.diagnostics[0])


def test_a_diagnostic_outlives_its_report():
    diagnostic = bx.validate(graph([{"from": START, "to": "a"}])).diagnostics[0]
    gc.collect()
    assert (diagnostic.code, diagnostic.witness) == ("E8", "a")


def test_each_witness_read_is_a_new_object():
    (found,) = bx.validate(graph(egdes=[1])).diagnostics
    found.witness.append(2)
    assert found.witness == [1]


@pytest.mark.parametrize("cls", [bx.Diagnostic, bx.ValidationReport])
def test_only_validate_makes_reports_and_diagnostics(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


@pytest.mark.parametrize("name", ["code", "severity", "path", "message", "witness"])
def test_diagnostics_are_read_only(name):
    (found,) = bx.validate([]).diagnostics
    with pytest.raises(AttributeError):
        setattr(found, name, "E4")


def noop_types(*names):
    return registry_of(**{name: (lambda input: None) for name in names})


UNREACHABLE = graph([{"from": START, "to": "a"}, {"from": "a", "to": END}], {"a": {"type": "t"}, "island": {"type": "t"}})


def test_a_registry_supplies_the_node_types_reducers_and_conditions():
    registry = noop_types("t")
    registry.register_reducer("median", lambda current, incoming: incoming)
    definition = graph([{"from": START, "to": "a"}], {"a": {"type": "t"}}, channels={"c": {"reducer": "median"}})
    assert [d.code for d in bx.validate(definition).errors()] == ["E6", "E5"]
    assert bx.validate(definition, registry).diagnostics == []
    assert bx.validate(definition=definition, registry=None).has_errors()


def test_warnings_leave_the_report_true_and_compile_accepts_the_graph():
    registry = noop_types("t")
    report = bx.validate(UNREACHABLE, registry)
    assert report and report.errors() == []
    assert [(d.code, d.severity, d.path, d.witness) for d in report.warnings()] == [
        ("E10", "warning", "nodes.island", "island")
    ]
    engine = bx.GraphEngine.compile(UNREACHABLE, bx.NodeContext(), registry=registry)
    assert engine.run(bx.RunConfig()).execution_trace == ["a"]


def test_errors_make_the_report_false_and_compile_refuse_the_graph():
    dangling = graph([{"from": START, "to": "a"}, {"from": "a", "to": "ghost"}], {"a": {"type": "t"}})
    registry = noop_types("t")
    assert not bx.validate(dangling, registry)
    with pytest.raises(RuntimeError, match=r"^The graph definition has errors:\n  error E8 edges\[1\].to"):
        bx.GraphEngine.compile(dangling, bx.NodeContext(), registry=registry)


def test_validate_refuses_a_registry_of_another_type():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        bx.validate(graph(), registry="process-wide")


@pytest.mark.parametrize("owner", ["graph", "node"])
@pytest.mark.parametrize("key", ["backoff_multiplier", "jitter_pct"])
def test_a_retry_setting_that_is_not_a_number_is_out_of_range(owner, key):
    policy = {key: float("nan")}
    if owner == "graph":
        definition, path = graph(retry_policy=policy), f"retry_policy.{key}"
    else:
        nodes = {"a": {"type": "tool_dispatch", "retry_policy": policy}}
        definition, path = graph([{"from": START, "to": "a"}], nodes), f"nodes.a.retry_policy.{key}"
    (found,) = bx.validate(definition).diagnostics
    assert (found.code, found.path) == ("E3", path)
    assert math.isnan(found.witness)
    with pytest.raises(RuntimeError, match="E3"):
        bx.GraphEngine.compile(definition, bx.NodeContext())


@pytest.mark.parametrize("version, upgradable", [(0, True), (0.0, False), (False, False), (-1, False)])
def test_only_a_version_upgrade_topology_takes_is_pointed_at_it(version, upgradable):
    definition = graph(schema_version=version)
    (found,) = bx.validate(definition).diagnostics
    assert found.code == "E3"
    assert ("upgrade_topology()" in bx.validate(definition).summary()) is upgradable
    if upgradable:
        assert bx.validate(bx.upgrade_topology(definition))
    else:
        with pytest.raises(ValueError, match="Cannot upgrade schema_version"):
            bx.upgrade_topology(definition)
