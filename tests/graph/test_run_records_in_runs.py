"""What a run does with its records: the usage accumulator and provider records of its RunConfig
reach its nodes and come back in its RunResult, provider messages replace the "messages"
channel, and RunMetadata's deadline, fixed when it was set, stops the run.

The graphs run through _brindlax_testing, whose "provider_call" node stands for a provider call:
it adds a final report to the run's usage, records a completion among the run's outcomes, and
one turn in the run's loop history when there is one.
"""

import json
import time

import pytest

from brindlax_engine import (
    ProviderLoopHistory,
    ProviderMessage,
    ProviderOutcomes,
    ProviderRole,
    RunConfig,
    RunMetadata,
    RunStatus,
    Text,
    UsageAccumulator,
)


def chain(nodes, channels=None):
    """A graph definition that runs `nodes` (name -> node) one after another."""
    names = list(nodes)
    edges = [{"from": a, "to": b} for a, b in zip(["__start__", *names], [*names, "__end__"])]
    return json.dumps({"channels": channels or {}, "nodes": nodes, "edges": edges})


def call(input_total, output_total):
    return {"type": "provider_call", "config": {"input_total": input_total, "output_total": output_total}}


TWO_CALLS = chain({"first": call(10, 5), "second": call(7, 3)})


def test_a_run_without_an_accumulator_reports_its_own_usage(engine_made):
    config = RunConfig()
    result = engine_made.run_graph(TWO_CALLS, config)
    assert result.usage.input_total.value == 17 and result.usage.output_total.value == 8
    assert config.usage is None
    again = engine_made.run_graph(TWO_CALLS, config)
    assert again.usage.input_total.value == 17  # a new accumulator per run


def test_an_accumulator_given_to_several_runs_totals_them(engine_made):
    usage = UsageAccumulator()
    config = RunConfig()
    config.usage = usage
    engine_made.run_graph(TWO_CALLS, config)
    second = engine_made.run_graph(TWO_CALLS, config)
    assert second.usage.input_total.value == 34
    assert usage.authority_snapshot().charged == 2 * (15 + 10)
    assert usage.snapshot().output_total.value == 16
    assert config.usage is usage


def test_outcomes_and_loop_history_are_shared_with_the_host(engine_made):
    outcomes, history = ProviderOutcomes(), ProviderLoopHistory()
    config = RunConfig()
    config.provider_outcomes, config.provider_loop_history = outcomes, history
    result = engine_made.run_graph(TWO_CALLS, config)
    recorded = outcomes.snapshot()
    assert [outcome.usage.input_total.value for outcome in recorded] == [10, 7]
    assert [engine_made.same_outcome(a, b) for a, b in zip(result.provider_outcomes, recorded)] == [True, True]
    assert {key: entry.turns for key, entry in history.snapshot().items()} == {"first": 1, "second": 1}


def test_a_run_without_an_outcome_list_reports_its_own(engine_made):
    result = engine_made.run_graph(TWO_CALLS, RunConfig())
    assert [outcome.usage.output_total.value for outcome in result.provider_outcomes] == [5, 3]


MESSAGES_GRAPH = chain(
    {"call": call(1, 1)},
    channels={"messages": {"reducer": "append", "default": [{"role": "user", "content": "old"}]}, "topic": {}},
)


def test_provider_messages_replace_the_messages_channel_before_the_input(engine_made):
    config = RunConfig(input={"topic": "billing", "messages": [{"role": "user", "content": "and more"}]})
    config.provider_messages = [
        ProviderMessage(ProviderRole.User, [Text("hello")], "m1"),
        ProviderMessage(ProviderRole.Assistant, [Text("hi there")], "m2"),
    ]
    output = engine_made.run_graph(MESSAGES_GRAPH, config).output
    assert output["messages"] == [
        {"role": "user", "content": "hello"},
        {"role": "assistant", "content": "hi there"},
        {"role": "user", "content": "and more"},
    ]
    assert output["topic"] == "billing"


def test_empty_provider_messages_empty_the_channel(engine_made):
    config = RunConfig()
    config.provider_messages = []
    assert engine_made.run_graph(MESSAGES_GRAPH, config).output["messages"] == []
    config.provider_messages = None
    assert engine_made.run_graph(MESSAGES_GRAPH, config).output["messages"] == [{"role": "user", "content": "old"}]


def test_provider_messages_need_a_messages_channel(engine_made):
    config = RunConfig()
    config.provider_messages = [ProviderMessage()]
    with pytest.raises(ValueError, match='replaces the "messages" channel, which the graph does not declare'):
        engine_made.run_graph(TWO_CALLS, config)


def test_a_step_limit_reaches_the_result_status(engine_made):
    result = engine_made.run_graph(TWO_CALLS, RunConfig(max_steps=1))
    assert (result.status, result.max_steps_exhausted) == (RunStatus.StepLimit, True)
    assert result.execution_trace == ["first"]
    done = engine_made.run_graph(TWO_CALLS, RunConfig())
    assert (done.status, done.execution_trace) == (RunStatus.Completed, ["first", "second"])


class TestDeadline:
    def test_a_run_within_its_deadline_completes(self, engine_made):
        result = engine_made.run_graph(TWO_CALLS, RunConfig(), metadata=RunMetadata(timeout_ms=60_000))
        assert result.status == RunStatus.Completed

    def test_a_deadline_is_fixed_when_the_metadata_is_made(self, engine_made):
        metadata = RunMetadata(timeout_ms=50)
        time.sleep(0.1)
        with pytest.raises(RuntimeError, match="^Run deadline passed before super-step 1$"):
            engine_made.run_graph(TWO_CALLS, RunConfig(), metadata=metadata)

    def test_a_zero_timeout_has_passed_before_the_first_step(self, engine_made):
        with pytest.raises(RuntimeError, match="deadline passed"):
            engine_made.run_graph(TWO_CALLS, RunConfig(), metadata=RunMetadata(0))

    def test_a_cleared_deadline_no_longer_stops_the_run(self, engine_made):
        metadata = RunMetadata(0)
        metadata.clear_deadline()
        assert engine_made.run_graph(TWO_CALLS, RunConfig(), metadata=metadata).status == RunStatus.Completed

    def test_a_python_subclass_of_run_metadata_carries_its_deadline(self, engine_made):
        class Metadata(RunMetadata):
            pass

        with pytest.raises(RuntimeError, match="deadline passed"):
            engine_made.run_graph(TWO_CALLS, RunConfig(), metadata=Metadata(0))
