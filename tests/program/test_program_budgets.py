"""Every limit of a run's budget, each hit once: the run stops with the status that says why, its
failure names the limit, and its usage and remaining budget show what it spent."""

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply, Usage
from fixtures.programs import LOOP, admitted, budget

Status = bx.ProgramTerminalStatus


def program(*lines, output=None):
    entry = f'program.entry(main, {{output: "{output}"}});' if output else "program.entry(main);"
    return "\n".join(['const main = program.graph("main");', *lines, entry])


SLOW = program(
    'main.channel("out");',
    'main.node("slow", {type: "host_test_sleep", config: {ms: 300, channel: "out", value: "slow"}});',
    'main.node("after", {type: "host_test_echo", config: {channel: "out", value: "after"}});',
    'main.edge(START, "slow").edge("slow", "after").edge("after", END);')

CHILD = """
const child = program.graph("child");
child.channel("out");
child.node("work", {type: "host_test_echo", config: {channel: "out", value: "done"}});
child.edge(START, "work").edge("work", END);
"""

TWO_CHILDREN = CHILD + program(
    'main.channel("first"); main.channel("second");',
    'main.node("one", command.callGraph(child, {writes: "first"}));',
    'main.node("two", command.callGraph(child, {writes: "second"}));',
    'main.edge(START, "one").edge("one", "two").edge("two", END);')

NESTED = CHILD + """
const middle = program.graph("middle");
middle.channel("out");
middle.node("call", command.callGraph(child, {writes: "out"}));
middle.edge(START, "call").edge("call", END);
""" + program(
    'main.channel("out");',
    'main.node("call", command.callGraph(middle, {writes: "out"}));',
    'main.edge(START, "call").edge("call", END);', output="out")

TWO_DEFINITIONS = program(
    'main.channel("definition"); main.channel("first"); main.channel("second");',
    'main.node("one", command.runDefinition({reads: "definition", writes: "first"}));',
    'main.node("two", command.runDefinition({reads: "definition", writes: "second"}));',
    'main.edge(START, "one").edge("one", "two").edge("two", END);')

DEFINITION = {"name": "made", "channels": {"out": {}},
              "nodes": {"work": {"type": "host_test_echo", "config": {"channel": "out", "value": "made"}}},
              "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "__end__"}]}

FAN_OUT = program(
    'main.channel("a"); main.channel("b"); main.channel("c");',
    *[f'main.node("{n}", {{type: "host_test_sleep", config: {{ms: 30, channel: "{n}", value: 1}}}});'
      for n in "abc"],
    'main.edge(START, "a").edge(START, "b").edge(START, "c");',
    'main.edge("a", END).edge("b", END).edge("c", END);')

# field, limit, program, input, what the usage shows afterwards
LIMITS = {
    "core steps": ("max_core_steps", 3, LOOP, None, lambda r: r.usage.core_steps == 3 and r.output == 3),
    "program operations": ("max_program_operations", 5, LOOP, None,
                           lambda r: r.usage.program_operations == 5 and r.output == 5),
    "child runs": ("max_total_children", 1, TWO_CHILDREN, None,
                   lambda r: r.output["first"] == {"out": "done"} and r.output["second"] is None),
    "child depth": ("max_child_depth", 1, NESTED, None, lambda r: r.output is None),
    "dynamic compiles": ("max_dynamic_compiles", 1, TWO_DEFINITIONS, {"definition": DEFINITION},
                         lambda r: r.output["first"] == {"out": "made"} and r.output["second"] is None),
}


@pytest.fixture
def host(registry):
    return bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget(), scheduler_threads=4)


@pytest.mark.parametrize("name", LIMITS)
def test_a_counted_limit_stops_the_run_as_budget_exhausted(host, name):
    field, limit, text, given, spent = LIMITS[name]
    result = host.run(admitted(host, text), given, budget(**{field: limit}))
    assert result.status == Status.BudgetExhausted
    failure = result.failure
    assert (failure.code, failure.witness) == ("budget_exhausted", {"budget": field, "limit": limit})
    assert f"limit of {limit}" in failure.message
    assert spent(result)
    assert getattr(result.remaining_budget, field) == 0


def test_wall_time_stops_the_run_as_timed_out(host):
    result = host.run(admitted(host, SLOW), None, budget(wall_time_ms=50))
    assert result.status == Status.TimedOut
    assert (result.failure.code, result.failure.witness) == ("timed_out", {"budget": "wall_time_ms", "limit": 50})
    # The node that was running when time ran out finished; the next one never started.
    assert result.execution_trace == ["main/slow"]
    assert result.usage.wall_time_ms >= 50


def test_model_tokens_stop_the_run_before_another_model_call(registry):
    two_calls = program('main.channel("messages", {reducer: "append", default: []});',
                        'main.node("first", "llm_call"); main.node("second", "llm_call");',
                        'main.edge(START, "first").edge("first", "second").edge("second", END);')
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="one", usage=Usage(600, 100)), ScriptedReply(text="two", usage=Usage(1, 1)))
        descriptor = bx.load_provider_descriptor(server.descriptor_source("openai.chat"))
        provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
        host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget(),
                                   node_context=bx.NodeContext(provider=provider, model="loopback-model"))

        result = host.run(admitted(host, two_calls), {"messages": [{"role": "user", "content": "hi"}]},
                          budget(model_tokens=1))

        assert result.status == Status.BudgetExhausted
        assert result.failure.witness == {"budget": "model_tokens", "limit": 1}
        assert len(server.requests) <= 1
        assert "main/second" not in result.execution_trace


def test_concurrency_is_a_number_of_turns_not_an_end(host):
    result = host.run(admitted(host, FAN_OUT), None, budget(max_concurrency=1))
    assert result.status == Status.Completed
    assert result.usage.peak_concurrency == 1
    assert result.remaining_budget.max_concurrency == 1
    assert result.output == {"a": 1, "b": 1, "c": 1}


def test_the_hosts_ceiling_narrows_every_budget(registry):
    host = bx.LocalProgramHost(registry, "team-a", budget(max_core_steps=4))
    version = admitted(host, LOOP)
    for asked in (0, 10):  # no limit of its own, or a wider one: the ceiling holds
        result = host.run(version, None, budget(max_core_steps=asked))
        assert (result.status, result.usage.core_steps) == (Status.BudgetExhausted, 4)
    assert host.run(version, None, budget(max_core_steps=2)).usage.core_steps == 2


def test_what_is_left_of_each_limit(host):
    result = host.run(admitted(host, LOOP), None, budget(max_core_steps=10, max_program_operations=4, wall_time_ms=60_000))
    assert result.status == Status.BudgetExhausted
    left = result.remaining_budget
    # The fifth step began, and its operation was refused.
    assert (result.usage.core_steps, left.max_core_steps, left.max_program_operations) == (5, 5, 0)
    assert 0 < left.wall_time_ms <= 60_000
    assert (left.model_tokens, left.max_total_children) == (0, 0)  # no limit was set
