"""upgrade_topology: legacy graph definitions rewritten into the current strict schema, which
then compile and run like their current-format twins."""

import copy

import pytest

import brindlax_engine as bx
from fixtures.graphs import registry_of

START, END = "__start__", "__end__"

# Each legacy form: (legacy definition, its upgrade).
LEGACY_FORMS = {
    "nodes as a list": (
        {"nodes": [{"name": "a", "type": "t", "config": {"k": 1}}, {"name": "b", "type": "t"}], "edges": []},
        {"schema_version": 1, "nodes": {"a": {"type": "t", "config": {"k": 1}}, "b": {"type": "t"}}, "edges": []},
    ),
    "channels as a list": (
        {"channels": ["route", {"name": "log", "reducer": "append", "default": []}], "nodes": {}, "edges": []},
        {
            "schema_version": 1,
            "channels": {"route": {}, "log": {"reducer": "append", "default": []}},
            "nodes": {},
            "edges": [],
        },
    ),
    "source and target": (
        {"nodes": {}, "edges": [{"source": START, "target": "a"}, {"source": ["a", "b"], "target": "c"}]},
        {"schema_version": 1, "nodes": {}, "edges": [{"from": START, "to": "a"}, {"from": ["a", "b"], "to": "c"}]},
    ),
    "path map": (
        {"nodes": {}, "edges": [{"source": "a", "condition": "route_channel", "path_map": {"x": "b", "y": END}}]},
        {"schema_version": 1, "nodes": {}, "edges": [{"from": "a", "condition": "route_channel", "routes": {"x": "b", "y": END}}]},
    ),
    "path map listing its targets": (
        {"nodes": {}, "edges": [{"from": "a", "condition": "c", "path_map": ["b", END]}]},
        {"schema_version": 1, "nodes": {}, "edges": [{"from": "a", "condition": "c", "routes": {"b": "b", END: END}}]},
    ),
    "entry and finish points": (
        {"entry_point": "a", "finish_point": "b", "nodes": {}, "edges": [{"from": "a", "to": "b"}]},
        {
            "schema_version": 1,
            "nodes": {},
            "edges": [{"from": START, "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": END}],
        },
    ),
    "entry point without edges": (
        {"entry_point": "a", "nodes": {}},
        {"schema_version": 1, "nodes": {}, "edges": [{"from": START, "to": "a"}]},
    ),
    "ignored keys at every level": (
        {
            "description": "d",
            "retry_policy": {"max_retries": 1, "give_up": True},
            "channels": {"log": {"reducer": "append", "persist": True}},
            "nodes": {"a": {"type": "t", "colour": "red", "retry_policy": {"tries": 3}, "cache": {"ttl": 60}}},
            "edges": [{"from": START, "to": "a", "label": "go", "x-mine": 1}],
        },
        {
            "schema_version": 1,
            "x-upgraded-description": "d",
            "retry_policy": {"max_retries": 1, "x-upgraded-give_up": True},
            "channels": {"log": {"reducer": "append", "x-upgraded-persist": True}},
            "nodes": {
                "a": {
                    "type": "t",
                    "x-upgraded-colour": "red",
                    "retry_policy": {"x-upgraded-tries": 3},
                    "cache": {"x-upgraded-ttl": 60},
                }
            },
            "edges": [{"from": START, "to": "a", "x-upgraded-label": "go", "x-mine": 1}],
        },
    ),
    "node settings are values and stay as they are": (
        {"nodes": [{"name": "a", "type": "t", "config": {"source": 1, "name": "n"}}], "channels": [{"name": "c", "default": {"target": 2}}]},
        {
            "schema_version": 1,
            "nodes": {"a": {"type": "t", "config": {"source": 1, "name": "n"}}},
            "channels": {"c": {"default": {"target": 2}}},
        },
    ),
    "declared legacy version": (
        {"schema_version": 0, "nodes": {}, "edges": [{"source": START, "target": END}]},
        {"schema_version": 1, "nodes": {}, "edges": [{"from": START, "to": END}]},
    ),
}


@pytest.mark.parametrize("legacy, upgraded", LEGACY_FORMS.values(), ids=LEGACY_FORMS.keys())
def test_each_legacy_form_is_rewritten_without_loss(legacy, upgraded):
    assert bx.upgrade_topology(legacy) == upgraded


def test_a_current_definition_comes_back_as_it_is():
    current = {"schema_version": 1, "nodes": {}, "edges": [{"from": START, "to": END}], "x-note": "n"}
    assert bx.upgrade_topology(current) == current


def test_the_callers_object_is_left_unchanged():
    legacy = {"nodes": [{"name": "a", "type": "t"}], "entry_point": "a", "colour": "red"}
    before = copy.deepcopy(legacy)
    upgraded = bx.upgrade_topology(definition=legacy)
    assert legacy == before
    assert upgraded is not legacy
    upgraded["nodes"]["a"]["type"] = "changed"
    assert legacy == before


def test_an_upgraded_definition_validates_clean_where_the_legacy_one_did_not():
    legacy = {
        "nodes": [],
        "channels": ["route", {"name": "log", "reducer": "append", "persist": True}],
        "edges": [{"source": START, "target": END}],
        "author": "someone",
    }
    assert not bx.validate(legacy)
    report = bx.validate(bx.upgrade_topology(legacy))
    assert report, report.summary()
    assert report.diagnostics == []


def test_an_upgraded_definition_runs_like_its_current_twin():
    legacy = {
        "entry_point": "ask",
        "channels": [{"name": "log", "reducer": "append", "default": []}, "route"],
        "nodes": [{"name": "ask", "type": "step", "colour": "red"}, {"name": "yes", "type": "step"},
                  {"name": "no", "type": "step"}],
        "edges": [{"source": "ask", "condition": "route_channel", "path_map": {"y": "yes", "n": "no"}},
                  {"source": "yes", "target": END}, {"source": "no", "target": END}],
    }
    current = {
        "channels": {"log": {"reducer": "append", "default": []}, "route": {}},
        "nodes": {"ask": {"type": "step"}, "yes": {"type": "step"}, "no": {"type": "step"}},
        "edges": [{"from": START, "to": "ask"},
                  {"from": "ask", "condition": "route_channel", "routes": {"y": "yes", "n": "no"}},
                  {"from": "yes", "to": END}, {"from": "no", "to": END}],
    }
    registry = registry_of(step=lambda input: [bx.ChannelWrite("log", input.ctx.step), bx.ChannelWrite("route", "y")])
    results = [bx.GraphEngine.compile(d, bx.NodeContext(), registry=registry).run(bx.RunConfig())
               for d in (bx.upgrade_topology(legacy), current)]
    assert [(r.output, r.execution_trace) for r in results] == [({"log": [1, 2], "route": "y"}, ["ask", "yes"])] * 2


@pytest.mark.parametrize(
    "definition, message",
    [
        ([{"name": "a"}], "A graph definition must be a JSON object, not array"),
        ({"schema_version": 2, "nodes": {}}, "Cannot upgrade schema_version 2: this engine knows 0 (legacy) and 1"),
        ({"schema_version": "1", "nodes": {}}, 'Cannot upgrade schema_version "1"'),
        ({"nodes": [{"type": "t"}]}, 'nodes[0]: a legacy node list names each entry with a string "name"'),
        ({"channels": [7]}, r'channels[0]: a legacy channel list names each entry with a string "name" (or is the name itself)'),
        ({"nodes": [{"name": "a"}, {"name": "a"}]}, "nodes[1]: 'a' is listed twice"),
        ({"edges": [{"from": "a", "source": "b", "to": "c"}]}, 'edges[0]: it has both "from" and its legacy spelling "source"'),
        ({"edges": [{"from": "a", "condition": "c", "path_map": [1]}]}, "edges[0].path_map[0]: a path map listed as an array names nodes, not number"),
        ({"colour": 1, "x-upgraded-colour": 2}, 'colour: its annotation "x-upgraded-colour" is taken already'),
        ({"entry_point": ["a"], "edges": []}, "entry_point: must name a node, not array"),
        ({"finish_point": "a", "edges": {}}, 'edges: must be an array to take the legacy "finish_point"'),
    ],
)
def test_what_cannot_be_upgraded_without_loss_is_refused(definition, message):
    with pytest.raises(ValueError) as raised:
        bx.upgrade_topology(definition)
    assert message in str(raised.value)


def test_the_schema_version_is_published():
    assert bx.TOPOLOGY_SCHEMA_VERSION == 1
    assert type(bx.TOPOLOGY_SCHEMA_VERSION) is int
