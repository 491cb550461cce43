"""RunStatus and RunResult: a read-only record whose status comes from the interrupted flag and
the marker object the engine leaves under "_brindlax" in the final state."""

import gc
import json
import pickle

import pytest

from brindlax_engine import (
    ChannelWrite,
    CheckpointPhase,
    GraphEngine,
    GraphNode,
    GraphRegistry,
    NodeContext,
    ProviderMessage,
    ProviderOutcome,
    ProviderRole,
    RunConfig,
    RunResult,
    RunStatus,
    Text,
    _brindlax,
)


def test_run_status_members():
    assert [(m.name, m.value) for m in RunStatus.__members__.values()] == [
        ("Completed", 0), ("Interrupted", 1), ("StepLimit", 2), ("SafePoint", 3),
    ]


def test_run_status_compares_only_with_itself():
    assert RunStatus.Completed != 0
    assert RunStatus.Completed != CheckpointPhase.Completed
    assert RunStatus(1) == RunStatus.Interrupted
    assert not hasattr(_brindlax, "Completed") and not hasattr(_brindlax, "StepLimit")
    with pytest.raises(TypeError):
        RunStatus.Completed < RunStatus.Interrupted


@pytest.mark.parametrize("value", [-2**31, 7, 2**31 - 1])
def test_run_status_takes_any_int32(value):
    status = RunStatus(value)
    assert int(status) == value
    assert pickle.loads(pickle.dumps(status)) == status


@pytest.mark.parametrize("value", [2**31, -2**31 - 1, 1.0, "1"])
def test_run_status_refuses_what_is_not_an_int32(value):
    with pytest.raises(TypeError):
        RunStatus(value)


def test_new_result_is_empty_and_completed():
    result = RunResult()
    assert result.status == RunStatus.Completed
    assert (result.max_steps_exhausted, result.safe_point_reached, result.interrupted) == (False, False, False)
    assert (result.interrupt_node, result.checkpoint_id) == ("", "")
    assert (result.execution_trace, result.native_messages, result.provider_outcomes) == ([], [], [])
    assert result.usage.input_total is None
    assert RunResult.__doc__.startswith("Run completion record: serialized final state")


MARKED = '{{"answer": 42, "_brindlax": {marker}}}'

# (final state as JSON text, interrupted) -> (status, max_steps_exhausted, safe_point_reached)
STATUSES = {
    "no marker": ('{"answer": 42}', False, RunStatus.Completed, False, False),
    "step limit": (MARKED.format(marker='{"max_steps_exhausted": true}'), False, RunStatus.StepLimit, True, False),
    "safe point": (MARKED.format(marker='{"safe_point": true}'), False, RunStatus.SafePoint, False, True),
    "safe point wins over step limit": (
        MARKED.format(marker='{"safe_point": true, "max_steps_exhausted": true}'), False, RunStatus.SafePoint, True,
        True),
    "interrupted wins over every marker": (
        MARKED.format(marker='{"safe_point": true, "max_steps_exhausted": true}'), True, RunStatus.Interrupted, True,
        True),
    "interrupted without marker": ('{"answer": 42}', True, RunStatus.Interrupted, False, False),
    "false flags": (MARKED.format(marker='{"safe_point": false, "max_steps_exhausted": false}'), False,
                    RunStatus.Completed, False, False),
    "a string flag is false": (MARKED.format(marker='{"safe_point": "yes"}'), False, RunStatus.Completed, False, False),
    "a null flag is false": (MARKED.format(marker='{"max_steps_exhausted": null}'), False, RunStatus.Completed, False,
                             False),
    "a number flag is false": (MARKED.format(marker='{"max_steps_exhausted": 1}'), False, RunStatus.Completed, False,
                               False),
    "a marker that is not an object": (MARKED.format(marker="true"), False, RunStatus.Completed, False, False),
    "a final state that is an array": ('[{"_brindlax": {"safe_point": true}}]', False, RunStatus.Completed, False,
                                       False),
    "a final state that is a string": ('"_brindlax"', False, RunStatus.Completed, False, False),
    "a null final state": ("null", False, RunStatus.Completed, False, False),
    "a null final state, interrupted": ("null", True, RunStatus.Interrupted, False, False),
}


@pytest.mark.parametrize("output, interrupted, status, exhausted, safe_point", STATUSES.values(), ids=STATUSES.keys())
def test_status_and_flags(engine_made, output, interrupted, status, exhausted, safe_point):
    result = engine_made.run_result(output=output, interrupted=interrupted)
    assert (result.status, result.max_steps_exhausted, result.safe_point_reached) == (status, exhausted, safe_point)
    assert result.output == json.loads(output)  # the marker stays visible


def test_every_field_reads_back(engine_made):
    outcome = engine_made.outcome(engine_made.completion())
    usage = engine_made.usage(input_total=engine_made.count(12))
    result = engine_made.run_result(
        output='{"x": 1}', interrupted=True, interrupt_node="ask", interrupt_value='{"question": "ok?"}',
        checkpoint_id="cp-1", execution_trace=["a", "ask"], usage=usage,
        native_messages=[ProviderMessage(ProviderRole.User, [Text("hi")], "m1")], provider_outcomes=[outcome, None],
    )
    assert (result.output, result.interrupted, result.interrupt_node, result.interrupt_value) == (
        {"x": 1}, True, "ask", {"question": "ok?"})
    assert (result.checkpoint_id, result.execution_trace) == ("cp-1", ["a", "ask"])
    assert result.usage.input_total.value == 12
    assert [(m.role, m.id) for m in result.native_messages] == [(ProviderRole.User, "m1")]
    first, empty = result.provider_outcomes
    assert isinstance(first, ProviderOutcome) and engine_made.same_outcome(first, outcome)
    assert empty is None


def test_reads_are_new_detached_objects(engine_made):
    result = engine_made.run_result(output='{"x": {"y": 1}}', execution_trace=["a"],
                                    native_messages=[ProviderMessage()])
    output = result.output
    assert output is not result.output
    output["x"]["y"] = 2
    assert result.output == {"x": {"y": 1}}
    result.execution_trace.append("b")
    assert result.execution_trace == ["a"]
    result.native_messages[0].id = "changed"
    assert result.native_messages[0].id == ""


def test_usage_is_a_view_that_keeps_its_result_alive(engine_made):
    usage = engine_made.run_result(usage=engine_made.usage(output_total=engine_made.count(3))).usage
    gc.collect()
    assert usage.output_total.value == 3


@pytest.mark.parametrize("field", ["interrupt_node", "checkpoint_id"])
def test_strings_that_are_not_utf8_raise_when_read(engine_made, field):
    result = engine_made.run_result(**{field: b"\xff"})
    with pytest.raises(UnicodeDecodeError):
        getattr(result, field)


def test_a_trace_entry_that_is_not_utf8_raises_when_read(engine_made):
    with pytest.raises(UnicodeDecodeError):
        engine_made.run_result(execution_trace=[b"\xff"]).execution_trace


@pytest.mark.parametrize("name", ["output", "status", "usage", "interrupted", "execution_trace", "other"])
def test_result_is_read_only(name):
    with pytest.raises(AttributeError):
        setattr(RunResult(), name, 1)


class Appender(GraphNode):
    def get_name(self):
        return "append"

    def run(self, input):
        return [ChannelWrite("z", {"k": 1})]


def test_a_runs_output_is_read_from_its_channels_anew_each_time():
    registry = GraphRegistry()
    registry.register_type("append", lambda name, config, ctx: Appender())
    definition = {
        "channels": {"a": {"default": 1}, "z": {"reducer": "append", "default": []}},
        "nodes": {"n": {"type": "append"}},
        "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "n"}],
    }
    engine = GraphEngine.compile(definition, NodeContext(), None, registry)
    result = engine.run(RunConfig(input={"z": [{"k": 0}]}, max_steps=2))

    output = result.output
    assert list(output) == ["_brindlax", "a", "z"]  # in the order of the whole JSON object
    assert output == {"_brindlax": {"max_steps_exhausted": True}, "a": 1, "z": [{"k": 0}, {"k": 1}, {"k": 1}]}
    output["z"][0]["k"] = 9
    output["z"].append("more")
    assert result.output["z"] == [{"k": 0}, {"k": 1}, {"k": 1}]
    assert result.status == RunStatus.StepLimit
