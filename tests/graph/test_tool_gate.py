"""The tool gate: a Python callable on the engine that allows, denies or interrupts tool calls.

Most tests see the gate's verdicts as tool dispatch receives them: _brindlax_testing's native
"gate_probe" node hands its configured tool calls to the engine's gate_tool_calls in a real run
and writes the verdicts to the channel "verdicts" ({"kind", "args", "reason"} per call). The
agent-loop tests at the end run the built-in "llm_call" and "tool_dispatch" nodes against the
loopback model server, with Python tools.
"""

import asyncio
import gc
import json
import threading
import weakref

import pytest

import brindlax_engine as bx
from fixtures.graphs import AGENT_LOOP, chain, definition
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall
from fixtures.python_tools import PoolTool, Tool

Kind = bx.ToolDecision.Kind
ALLOW, DENY = int(Kind.Allow), int(Kind.Deny)

SEARCH = {"id": "c1", "name": "search", "arguments": '{"q": "cats"}'}
DELETE = {"id": "c2", "name": "rm", "arguments": '{"path":"/"}'}


@pytest.fixture
def gated(engine_made):
    """gated(gate, *calls) -> an engine whose probe node gates `calls`, with `gate` installed;
    nodes=("probe", "again") chains two probe nodes."""

    def make(gate, *calls, nodes=("probe",)):
        registry = bx.GraphRegistry()
        engine_made.register_gate_probe(registry)
        probe = {"type": "gate_probe", "config": {"calls": list(calls)}}
        graph = definition({name: probe for name in nodes}, chain(*nodes), {"verdicts": None})
        engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.InMemoryCheckpointStore(), registry)
        engine.set_tool_gate(gate)
        return engine

    return make


def verdicts(result):
    return [(v["kind"], v["args"], v["reason"]) for v in result.output["verdicts"]]


def run(engine, thread_id="t"):
    return engine.run(bx.RunConfig(thread_id=thread_id))


# --- the records ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "decision, kind, reason",
    [
        (bx.ToolDecision.allow(), Kind.Allow, ""),
        (bx.ToolDecision.allow({"tenant": "t1"}), Kind.Allow, ""),
        (bx.ToolDecision.deny("not today"), Kind.Deny, "not today"),
        (bx.ToolDecision.interrupt("ask first"), Kind.Interrupt, "ask first"),
        (bx.ToolDecision.interrupt("ask first", None), Kind.Interrupt, "ask first"),
        (bx.ToolDecision.interrupt("ask first", {"tool": "rm"}), Kind.Interrupt, "ask first"),
    ],
)
def test_the_builders_make_each_verdict(decision, kind, reason):
    assert (decision.kind, decision.reason) == (kind, reason)


@pytest.mark.parametrize("make", [bx.ToolDecision, bx.ToolGateContext])
def test_records_have_no_constructor(make):
    with pytest.raises(TypeError):
        make()


def test_a_reason_must_be_text():
    with pytest.raises(TypeError):
        bx.ToolDecision.deny(42)
    with pytest.raises(TypeError):
        bx.ToolDecision.interrupt(None)


def test_a_payload_that_cannot_be_converted_raises_its_own_error():
    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        bx.ToolDecision.allow(Unprintable())
    with pytest.raises(LookupError, match="no text"):
        bx.ToolDecision.interrupt("ask", Unprintable())


def test_the_kinds_are_a_scoped_enumeration():
    assert [int(k) for k in (Kind.Allow, Kind.Deny, Kind.Interrupt)] == [0, 1, 2]
    assert Kind(2) == Kind.Interrupt
    assert Kind.Allow != 0
    assert not hasattr(bx.ToolDecision, "Allow")
    assert not hasattr(bx, "Allow")


# --- installing a gate ---------------------------------------------------------------------------


def test_without_a_gate_every_call_is_allowed_as_it_is(gated):
    engine = gated(None, SEARCH, DELETE)
    engine.set_tool_gate(None)
    assert verdicts(run(engine)) == [(ALLOW, None, ""), (ALLOW, None, "")]


def test_the_gate_is_told_each_call_and_the_run(gated):
    seen = []

    def gate(call, gctx):
        seen.append((call.id, call.name, call.arguments, gctx.thread_id, gctx.step, gctx.resume_value))
        return bx.ToolDecision.allow()

    run(gated(gate, SEARCH, DELETE), "thread-7")
    assert seen == [
        ("c1", "search", '{"q": "cats"}', "thread-7", 1, None),
        ("c2", "rm", '{"path":"/"}', "thread-7", 1, None),
    ]


def test_the_gate_may_keep_what_it_is_given(gated):
    kept = []
    run(gated(lambda call, gctx: kept.append((call, gctx)) or bx.ToolDecision.allow(), SEARCH))
    call, gctx = kept[0]
    assert (call.name, gctx.thread_id) == ("search", "t")


def test_verdicts_reach_the_dispatch_with_rewritten_arguments(gated):
    def gate(call, gctx):
        if call.name == "rm":
            return bx.ToolDecision.deny("rm is not allowed here")
        return bx.ToolDecision.allow({"q": "cats", "tenant": "t1"})

    assert verdicts(run(gated(gate, SEARCH, DELETE))) == [
        (ALLOW, {"q": "cats", "tenant": "t1"}, ""),
        (DENY, None, "rm is not allowed here"),
    ]


def test_allow_passes_any_value_as_the_arguments(gated):
    assert verdicts(run(gated(lambda call, gctx: bx.ToolDecision.allow(["a", 1]), SEARCH))) == [(ALLOW, ["a", 1], "")]


def test_a_gate_that_denies_everything_holds_for_runs_and_resumes(gated):
    engine = gated(lambda call, gctx: bx.ToolDecision.deny("no"), SEARCH)
    assert verdicts(run(engine)) == [(DENY, None, "no")]
    engine.update_state("t", {}, bx.START_NODE)  # the probe is due again: resume runs it
    assert verdicts(engine.resume("t")) == [(DENY, None, "no")]


def test_the_last_gate_installed_wins_and_none_removes_it(gated):
    engine = gated(lambda call, gctx: bx.ToolDecision.deny("first"), SEARCH)
    engine.set_tool_gate(lambda call, gctx: bx.ToolDecision.deny("second"))
    assert verdicts(run(engine, "a")) == [(DENY, None, "second")]
    engine.set_tool_gate(None)
    assert verdicts(run(engine, "b")) == [(ALLOW, None, "")]


def test_the_engine_keeps_the_gate_alive_while_it_is_installed(gated):
    class Gate:
        def __call__(self, call, gctx):
            return bx.ToolDecision.deny("kept")

    gate = Gate()
    alive = weakref.ref(gate)
    engine = gated(gate, SEARCH)
    del gate
    gc.collect()
    assert verdicts(run(engine)) == [(DENY, None, "kept")]
    engine.set_tool_gate(None)
    gc.collect()
    assert alive() is None


def test_awaitable_runs_and_resumes_consult_the_gate_on_the_runtime_thread(gated):
    asked, callers = [], set()

    def gate(call, gctx):
        callers.add(threading.get_ident())
        return approval_gate(asked)(call, gctx)

    engine = gated(gate, DELETE)

    async def go():
        stopped = await engine.run_async(bx.RunConfig(thread_id="t"))
        return stopped, await engine.resume_async("t", "no")

    stopped, done = asyncio.run(go())
    assert stopped.interrupted and verdicts(done) == [(DENY, None, "the human said no")]
    assert asked == [("rm", None), ("rm", "no")]
    assert threading.get_ident() not in callers


# --- failing closed ------------------------------------------------------------------------------


def raising_gate(call, gctx):
    raise ValueError("gate is broken")


@pytest.mark.parametrize(
    "gate, cause",
    [
        (raising_gate, "ValueError: gate is broken"),
        (42, "TypeError: 'int' object is not callable"),
        (lambda call, gctx: "allow", "Unable to cast Python instance of type <class 'str'>: "
                                     "the tool gate returned str; it must return a ToolDecision"),
        (lambda call, gctx: None, "Unable to cast Python instance of type <class 'NoneType'>: "
                                  "the tool gate returned NoneType; it must return a ToolDecision"),
    ],
    ids=["raises", "not-callable", "returns-a-string", "returns-none"],
)
def test_a_failing_gate_denies_the_call_and_the_tool_never_runs(gated, gate, cause):
    [(kind, args, reason)] = verdicts(run(gated(gate, SEARCH)))
    assert (kind, args) == (DENY, None)
    assert reason.startswith('The tool gate failed, so tool "search" was not run')
    if cause:
        assert cause in reason
    assert "\n" not in reason


def test_one_failing_consultation_denies_only_its_own_call(gated):
    def gate(call, gctx):
        if call.name == "search":
            raise RuntimeError("flaky")
        return bx.ToolDecision.allow()

    [first, second] = verdicts(run(gated(gate, SEARCH, DELETE)))
    assert first[0] == DENY and "RuntimeError: flaky" in first[2]
    assert second == (ALLOW, None, "")


# --- interrupts ----------------------------------------------------------------------------------


def approval_gate(asked):
    """Interrupts for rm until someone has answered; then runs it only on "yes"."""

    def gate(call, gctx):
        asked.append((call.name, gctx.resume_value))
        if call.name != "rm":
            return bx.ToolDecision.allow()
        if gctx.resume_value is None:
            return bx.ToolDecision.interrupt("rm needs approval", {"path": "/"})
        return bx.ToolDecision.allow() if gctx.resume_value == "yes" else bx.ToolDecision.deny("the human said no")

    return gate


def test_an_interrupt_pauses_the_run_with_the_payload_and_the_call(gated):
    asked = []
    engine = gated(approval_gate(asked), SEARCH, DELETE)
    stopped = run(engine)
    assert stopped.interrupted and stopped.interrupt_node == "probe"
    assert stopped.interrupt_value == {
        "reason": "rm needs approval",
        "tool_call": {"id": "c2", "name": "rm", "arguments": '{"path":"/"}'},
        "value": {"path": "/"},
    }
    assert stopped.output["verdicts"] is None
    assert asked == [("search", None), ("rm", None)]


def test_an_interrupt_stops_the_consultation_of_later_calls(gated):
    asked = []
    run(gated(approval_gate(asked), DELETE, SEARCH))
    assert asked == [("rm", None)]


def test_an_interrupt_without_payload_shows_null(gated):
    stopped = run(gated(lambda call, gctx: bx.ToolDecision.interrupt("ask"), SEARCH))
    assert stopped.interrupt_value["value"] is None


@pytest.mark.parametrize(
    "answer, rm_verdict",
    [("yes", (ALLOW, None, "")), ("no", (DENY, None, "the human said no"))],
    ids=["approved", "refused"],
)
def test_resuming_hands_the_gate_the_answer(gated, answer, rm_verdict):
    asked = []
    engine = gated(approval_gate(asked), SEARCH, DELETE)
    run(engine)
    done = engine.resume("t", answer)
    assert not done.interrupted
    assert verdicts(done) == [(ALLOW, None, ""), rm_verdict]
    assert asked[2:] == [("search", None), ("rm", answer)]


def test_the_answer_reaches_only_the_call_it_answers_in_the_step_that_asked(gated):
    asked = []
    engine = gated(approval_gate(asked), DELETE, nodes=("probe", "again"))
    assert run(engine).interrupt_node == "probe"
    again = engine.resume("t", "yes")
    assert (again.interrupted, again.interrupt_node) == (True, "again")
    assert asked == [("rm", None), ("rm", "yes"), ("rm", None)]
    assert verdicts(engine.resume("t", "no")) == [(DENY, None, "the human said no")]


def test_resuming_without_an_answer_asks_again(gated):
    engine = gated(approval_gate([]), DELETE)
    run(engine)
    assert engine.resume("t").interrupted
    assert verdicts(engine.resume("t", "yes")) == [(ALLOW, None, "")]


def test_one_gate_serves_concurrent_runs_from_their_threads(gated):
    callers = set()

    def gate(call, gctx):
        callers.add(threading.get_ident())
        return bx.ToolDecision.deny(gctx.thread_id) if call.name == "rm" else bx.ToolDecision.allow()

    engine = gated(gate, SEARCH, DELETE)
    results = {}
    threads = [threading.Thread(target=lambda i=i: results.update({i: run(engine, f"t{i}")})) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert {i: verdicts(r) for i, r in results.items()} == {
        i: [(ALLOW, None, ""), (DENY, None, f"t{i}")] for i in range(8)
    }
    assert threading.get_ident() not in callers


# --- the gate in the agent loop ------------------------------------------------------------------


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def agent(server, tools, gate):
    descriptor = bx.load_provider_descriptor(server.descriptor_source("openai.chat"))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
    ctx = bx.NodeContext(provider=provider, model="loopback-model")
    ctx._pytools = tools
    engine = bx.GraphEngine.compile(AGENT_LOOP, ctx, bx.InMemoryCheckpointStore())
    engine.set_tool_gate(gate)
    return engine


def ask(engine, text="Clean up, please."):
    return engine.run(bx.RunConfig(thread_id="chat", input={"messages": [{"role": "user", "content": text}]}))


def model_calls(*calls, then="Done."):
    """The model's script: one turn asking for `calls` (name, arguments), then a final answer."""
    turn = ScriptedReply(tool_calls=[ScriptedToolCall(f"call-{i}", name, args) for i, (name, args) in enumerate(calls)])
    return turn, ScriptedReply(text=then)


def conversation(result):
    return [(m["role"], m.get("tool_status", ""), m["content"]) for m in result.output["messages"]]


def sent_tool_results(server, request=1):
    sent = server.requests[request]
    return sent.wire.tool_results(sent.body)


def test_an_allowed_call_runs_with_the_injected_arguments_that_no_state_keeps(server):
    server.enqueue(*model_calls(("search", '{"q":"cats"}')))
    search = Tool("search", answer=lambda arguments: f"found {arguments['q']} for {arguments['tenant']}")
    engine = agent(server, [search], lambda call, gctx: bx.ToolDecision.allow(
        {**json.loads(call.arguments), "tenant": "acme", "token": "secret-token"}))

    result = ask(engine)

    assert [arguments for arguments, _ in search.calls] == [{"q": "cats", "tenant": "acme", "token": "secret-token"}]
    assert sent_tool_results(server) == [("call-0", "found cats for acme")]
    assert result.output["messages"][1]["tool_calls"][0]["arguments"] == '{"q":"cats"}'
    kept = json.dumps([c.channel_values for c in engine.get_state_history("chat", 100)]) + json.dumps(result.output)
    assert "secret-token" not in kept


def test_a_denied_call_never_runs_and_the_model_is_told_why(server):
    server.enqueue(*model_calls(("rm", '{"path":"/"}'), ("search", "{}"), then="I may not delete that."))
    rm, search = Tool("rm"), Tool("search")
    engine = agent(server, [rm, search], lambda call, gctx: bx.ToolDecision.deny("rm is not allowed")
                   if call.name == "rm" else bx.ToolDecision.allow())

    result = ask(engine)

    assert rm.calls == [] and len(search.calls) == 1
    assert conversation(result)[2:4] == [("tool", "failed", "rm is not allowed"), ("tool", "succeeded", "found")]
    assert sent_tool_results(server) == [("call-0", "rm is not allowed"), ("call-1", "found")]
    assert not result.output["messages"][2].get("tool_effect_uncertain")
    assert result.output["messages"][-1]["content"] == "I may not delete that."


def test_a_gate_that_fails_denies_the_call_and_the_run_goes_on(server):
    server.enqueue(*model_calls(("rm", "{}")))
    rm = Tool("rm")

    def broken(call, gctx):
        raise KeyError("policy")

    result = ask(agent(server, [rm], broken))
    assert rm.calls == []
    assert conversation(result)[2] == ("tool", "failed", 'The tool gate failed, so tool "rm" was not run: KeyError: \'policy\'')
    assert result.output["messages"][-1]["content"] == "Done."


def test_every_call_is_gated_before_any_tool_of_the_batch_runs(server):
    server.enqueue(*model_calls(("search", "{}"), ("lookup", "{}"), ("rm", "{}")))
    events = []
    tools = [Tool(name, answer=lambda arguments, name=name: events.append(("ran", name)) or "ok")
             for name in ("search", "lookup", "rm")]

    def gate(call, gctx):
        events.append(("gated", call.name))
        return bx.ToolDecision.allow()

    ask(agent(server, tools, gate))
    assert events[:3] == [("gated", "search"), ("gated", "lookup"), ("gated", "rm")]
    assert sorted(events[3:]) == [("ran", "lookup"), ("ran", "rm"), ("ran", "search")]


@pytest.mark.parametrize(
    "answer, rm_ran, rm_answer",
    [("yes", True, ("tool", "succeeded", "removed")), ("no", False, ("tool", "failed", "the human said no"))],
    ids=["approved", "refused"],
)
def test_an_interrupt_pauses_before_any_tool_and_resumes_into_the_call_or_its_denial(server, answer, rm_ran, rm_answer):
    server.enqueue(*model_calls(("search", "{}"), ("rm", '{"path":"/"}')))
    search, rm = PoolTool("search"), PoolTool("rm", answer=lambda arguments: "removed")
    asked = []
    engine = agent(server, [search, rm], approval_gate(asked))

    stopped = ask(engine)
    assert (stopped.interrupted, stopped.interrupt_node) == (True, "tools")
    assert stopped.interrupt_value["value"] == {"path": "/"}
    assert stopped.interrupt_value["tool_call"] == {"id": "call-1", "name": "rm", "arguments": '{"path":"/"}'}
    assert search.calls == [] and rm.calls == [] and len(server.requests) == 1

    done = engine.resume("chat", answer)
    assert not done.interrupted
    assert (len(rm.calls), len(search.calls)) == (int(rm_ran), 1)
    # The answer is the gate's: no user turn between the tool calls and their results.
    assert [role for role, _, _ in conversation(done)] == ["user", "assistant", "tool", "tool", "assistant"]
    assert conversation(done)[2:4] == [("tool", "succeeded", "found"), rm_answer]
    assert sent_tool_results(server) == [("call-0", "found"), ("call-1", rm_answer[2])]
    assert asked == [("search", None), ("rm", None), ("search", None), ("rm", answer)]


def test_a_gate_interrupt_survives_a_new_engine_on_the_same_checkpoints(server):
    server.enqueue(*model_calls(("rm", "{}")))
    checkpoints = bx.InMemoryCheckpointStore()
    first = agent(server, [Tool("rm")], approval_gate([]))
    first.set_checkpoint_store(checkpoints)
    assert ask(first).interrupted

    rm = Tool("rm", answer=lambda arguments: "removed")
    second = agent(server, [rm], approval_gate([]))
    second.set_checkpoint_store(checkpoints)
    done = second.resume("chat", "yes")
    assert len(rm.calls) == 1
    assert [role for role, _, _ in conversation(done)] == ["user", "assistant", "tool", "assistant"]


def test_an_approval_does_not_approve_the_next_turns_calls(server):
    server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-a", "rm", '{"path": "a"}')]),
        ScriptedReply(tool_calls=[ScriptedToolCall("call-b", "rm", '{"path": "b"}')]),
        ScriptedReply(text="Both gone."))
    rm = Tool("rm", answer=lambda arguments: f"removed {arguments['path']}")
    engine = agent(server, [rm], approval_gate([]))

    assert ask(engine).interrupt_value["tool_call"]["id"] == "call-a"
    again = engine.resume("chat", "yes")
    assert again.interrupted and again.interrupt_value["tool_call"]["id"] == "call-b"
    assert [arguments for arguments, _ in rm.calls] == [{"path": "a"}]
    done = engine.resume("chat", "yes")
    assert [arguments for arguments, _ in rm.calls] == [{"path": "a"}, {"path": "b"}]
    assert done.output["messages"][-1]["content"] == "Both gone."
