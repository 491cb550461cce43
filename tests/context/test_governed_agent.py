"""A governed agent: the agent loop with a strict runtime profile attached, over SQLite stores, on
the loopback model server. Every model call is journaled and settled, the conversation joins the
feed's history, and a turn cut off by a crash is not sent again until the caller reconciles it."""

import asyncio
import gc
import sqlite3
import subprocess
import sys
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr
from fixtures import governed
from fixtures.context_records import DictReceiptStore
from fixtures.governed import QUESTION, history_texts, journal, sqlite_stores, strict_profile
from fixtures.graphs import AGENT_LOOP
from fixtures.hooks import Recorder, hook
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall
from fixtures.python_tools import Tool

State = bx.ProviderDispatchState


def governed_agent(server, folder, recorder=None, max_input_tokens=0):
    """The agent loop with a "weather" tool, governed by a strict profile whose hooks fire every
    phase into `recorder`; returns (engine, profile, context store)."""
    provider = governed.schema_provider(server.descriptor_source())
    context, receipts = sqlite_stores(folder)
    phases = list(bx.HookPhase.__members__.values())
    hooks = bx.create_hook_runtime([hook(phase.name, phase) for phase in phases],
                                   {"audit": recorder or Recorder()})
    profile = strict_profile(provider, context, receipts, hooks, max_input_tokens)
    ctx = bx.NodeContext(provider=provider, model=governed.MODEL, instructions="Use the tools.")
    ctx._pytools = [Tool("weather", answer=lambda arguments: "rain")]
    engine = bx.GraphEngine.compile(AGENT_LOOP, ctx, bx.InMemoryCheckpointStore())
    profile.attach(engine)
    return engine, profile, context


def thread_history(context, thread_id="thread-1"):
    return history_texts(context, feed_id=governed.thread_feed(thread_id))


def asks(text, thread_id="thread-1"):
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
    config.thread_id = thread_id
    return config


def test_every_model_call_is_settled_and_the_conversation_joins_the_history(server, tmp_path):
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')]),
                   ScriptedReply(text="Rain in Oslo."))
    recorder = Recorder()
    engine, _, context = governed_agent(server, tmp_path, recorder)

    result = engine.run(asks("Weather in Oslo?"))

    assert result.output["messages"][-1]["content"] == "Rain in Oslo."
    entries = journal(tmp_path)
    assert [outcome.state for _, outcome in entries] == [State.Succeeded, State.Succeeded]
    assert all(outcome.dispatch_receipt_id == receipt.id for receipt, outcome in entries)
    assert len({receipt.dispatch_id for receipt, _ in entries}) == 2
    assert thread_history(context) == [("User", "Weather in Oslo?"), ("Assistant", ""), ("Tool", "rain"),
                                       ("Assistant", "Rain in Oslo.")]
    trust = [record.trust for record in governed.history(context, feed_id=governed.thread_feed("thread-1"))]
    assert trust == [bx.RuntimeTrustClass.UntrustedInput, bx.RuntimeTrustClass.ModelOutput,
                     bx.RuntimeTrustClass.ToolOutput, bx.RuntimeTrustClass.ModelOutput]
    # The second call carries the window once: instructions, then the history, then the tool result.
    assert [m["role"] for m in server.requests[1].body["messages"]] == ["system", "user", "assistant", "tool"]
    # The profile fires the provider phases in the node's place, once per call.
    assert recorder.event_types.count("provider.request") == 2
    assert recorder.event_types.count("provider.response") == 2
    assert "tool.call" in recorder.event_types  # its hooks are the run's hooks too


def test_an_awaited_run_is_governed_alike(server, tmp_path):
    server.enqueue(ScriptedReply(text="From the event loop."))
    engine, _, context = governed_agent(server, tmp_path)

    async def run():
        return await engine.run_async(asks("Hello?"))

    assert asyncio.run(run()).output["messages"][-1]["content"] == "From the event loop."
    assert [outcome.state for _, outcome in journal(tmp_path)] == [State.Succeeded]
    assert thread_history(context) == [("User", "Hello?"), ("Assistant", "From the event loop.")]


def test_the_controllers_hooks_and_the_runs_each_fire_once_per_call(server, provider, tmp_path):
    server.enqueue(ScriptedReply(text="Hi."))
    context, receipts = sqlite_stores(tmp_path)
    controller = bx.RuntimeInterpositionController(provider, context, receipts, governed.BINDING)
    controllers, runs = Recorder(), Recorder()
    provider_phases = [hook("before", bx.HookPhase.BeforeProviderRequest),
                       hook("after", bx.HookPhase.AfterProviderResponse)]
    controller.set_hook_runtime(bx.create_hook_runtime(provider_phases, {"audit": controllers}))
    controller.activate(governed.OWNER, governed.epoch_over(context))
    engine = bx.GraphEngine.compile(AGENT_LOOP, bx.NodeContext(model=governed.MODEL))
    engine.set_hook_runtime(bx.create_hook_runtime(provider_phases, {"audit": runs}))
    engine.set_runtime_interposition(controller)

    engine.run(asks("Hello?", thread_id="t-7"))

    assert controllers.event_types == runs.event_types == ["provider.request", "provider.response"]
    _, _, request_data, _ = runs.calls[0]
    assert (request_data["node"], request_data["thread_id"], request_data["step"]) == ("model", "t-7", 1)


def test_a_later_run_on_the_same_thread_is_answered_with_its_history(server, tmp_path):
    server.enqueue(ScriptedReply(text="It shipped on Monday."), ScriptedReply(text="Tomorrow."))
    engine, _, context = governed_agent(server, tmp_path)
    engine.run(asks(QUESTION, thread_id="order-7"))

    engine.run(asks("When will it arrive?", thread_id="order-7"))

    sent = [m.get("content") for m in server.requests[1].body["messages"]]
    assert sent == ["Use the tools.", QUESTION, "It shipped on Monday.", "When will it arrive?"]
    assert len(thread_history(context, "order-7")) == 4


def test_the_engine_keeps_an_attached_profile_alive(server, tmp_path):
    server.enqueue(ScriptedReply(text="Still governed."))
    engine, profile, _ = governed_agent(server, tmp_path)
    gone = weakref.ref(profile)
    del profile
    gc.collect()

    assert gone() is not None
    assert engine.run(asks("Anyone there?")).output["messages"][-1]["content"] == "Still governed."
    assert [outcome.state for _, outcome in journal(tmp_path)] == [State.Succeeded]


def test_a_model_call_over_the_token_budget_fails_its_node_before_anything_is_sent(server, tmp_path):
    engine, _, context = governed_agent(server, tmp_path, max_input_tokens=5)

    with pytest.raises(bx.ContextBudgetBlocked, match="max_input_tokens 5") as blocked:
        engine.run(asks("A question that cannot fit in five tokens"))

    assert blocked.value.node_name == "model"
    assert server.requests == [] and journal(tmp_path) == [] and thread_history(context) == []


def test_a_run_under_an_inactive_profile_sends_nothing(server, tmp_path):
    engine, profile, context = governed_agent(server, tmp_path)
    profile.clear()

    with pytest.raises(RuntimeError, match="not active"):
        engine.run(asks("Hello?"))
    assert server.requests == [] and journal(tmp_path) == []
    assert thread_history(context) == []


def test_detaching_the_controller_restores_direct_dispatch(server, tmp_path):
    server.enqueue(ScriptedReply(text="Direct."))
    engine, _, context = governed_agent(server, tmp_path)
    engine.set_runtime_interposition(None)

    assert engine.run(asks("Hello?")).output["messages"][-1]["content"] == "Direct."
    assert journal(tmp_path) == [] and thread_history(context) == []


def wait_for(condition, timeout_s=60.0):
    deadline = time.monotonic() + timeout_s
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_a_turn_cut_off_by_a_crash_waits_for_the_callers_decision(server, tmp_path):
    # Another process makes the turn and is killed while the model is still answering: after the
    # receipt was persisted, before its outcome was settled.
    server.enqueue(ScriptedReply(text="too late", delay_s=20))
    child = subprocess.Popen([sys.executable, governed.__file__, str(tmp_path), server.descriptor_source()],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: len(server.requests) == 1 or child.poll() is not None)
        assert child.poll() is None, child.communicate()
    finally:
        child.kill()
        child.wait()
    [(pending, outcome)] = journal(tmp_path)
    assert outcome is None

    # This process finds the dispatch admitted and never settled, and does not send it again.
    provider = governed.schema_provider(server.descriptor_source())
    context, receipts = sqlite_stores(tmp_path)
    assert receipts.state(pending.dispatch_id) == State.AdmittedPending
    profile = strict_profile(provider, context, receipts)
    with pytest.raises(RuntimeError, match="never settled") as refused:
        profile.invoke(governed.request(provider, QUESTION))
    assert refused.value.dispatch_receipt.id == pending.id
    assert len(server.requests) == 1

    # The caller decides: the call's fate is unknown, so it records that and sends the turn anew.
    assert governed.settle(receipts, refused.value.dispatch_receipt, State.ReconciliationRequired) == \
        bx.ProviderDispatchOutcomePutResult.Stored
    server.enqueue(ScriptedReply(text="It is on its way."))
    assert profile.invoke(governed.request(provider, QUESTION)).text == "It is on its way."

    (first, reconciled), (second, answered) = journal(tmp_path)
    assert (first.id, reconciled.state, answered.state) == (pending.id, State.ReconciliationRequired,
                                                            State.Succeeded)
    assert (first.dispatch_id[:-2], first.dispatch_id[-2:], second.dispatch_id[-2:]) == \
        (second.dispatch_id[:-2], "#1", "#2")
    assert history_texts(context) == [("User", QUESTION), ("Assistant", "It is on its way.")]
    assert [r.message_id.split("/", 1)[0] for r in governed.history(context)] == [second.dispatch_id] * 2


THREADS = 6


def answers_by_question(request):
    """The model answers each thread's question with an answer of its own."""
    question = request.body["messages"][-1]["content"]
    return ScriptedReply(text=f"Answer to: {question}")


def test_a_governed_fan_out_graph_on_many_threads_keeps_every_conversation_apart(tmp_path):
    with ModelServer(responder=answers_by_question) as server:
        provider = governed.schema_provider(server.descriptor_source())
        context, receipts = sqlite_stores(tmp_path)
        engine, _ = governed.governed_fan_out(provider, context, receipts)

        def converse(n):
            thread = f"t{n}"
            for turn in ("first", "second"):
                engine.run(governed.thread_run(thread, f"{turn} question of {thread}"))

        with ThreadPoolExecutor(THREADS) as pool:
            list(pool.map(converse, range(THREADS)))
        sent = len(server.requests)

    assert sent == 2 * THREADS
    entries = journal(tmp_path)
    assert len(entries) == sent and len({receipt.dispatch_id for receipt, _ in entries}) == sent
    assert all(outcome.state == State.Succeeded for _, outcome in entries)
    for n in range(THREADS):
        thread = f"t{n}"
        questions = [f"first question of {thread}", f"second question of {thread}"]
        assert history_texts(context, feed_id=governed.thread_feed(thread)) == [
            ("User", questions[0]), ("Assistant", f"Answer to: {questions[0]}"),
            ("User", questions[1]), ("Assistant", f"Answer to: {questions[1]}")]


def test_governed_fan_out_runs_on_many_threads_cut_off_by_a_crash_are_not_sent_again(server, tmp_path):
    # A process runs the fan-out graph on several threads at once and is killed while every model
    # call is in flight: each dispatch is admitted and never settled.
    for _ in range(THREADS):
        server.enqueue(ScriptedReply(text="too late", delay_s=20))
    child = subprocess.Popen([sys.executable, governed.__file__, str(tmp_path), server.descriptor_source(),
                              str(THREADS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: len(server.requests) == THREADS or child.poll() is not None)
        assert child.poll() is None, child.communicate()
    finally:
        child.kill()
        child.wait()
    assert [outcome for _, outcome in journal(tmp_path)] == [None] * THREADS

    provider = governed.schema_provider(server.descriptor_source())
    context, receipts = sqlite_stores(tmp_path)
    engine, _ = governed.governed_fan_out(provider, context, receipts)
    for n in range(THREADS):
        with pytest.raises(RuntimeError, match="never settled") as refused:
            engine.run(governed.thread_run(f"t{n}"))
        governed.settle(receipts, refused.value.dispatch_receipt, State.ReconciliationRequired)
    assert len(server.requests) == THREADS  # nothing sent again on its own

    for n in range(THREADS):
        server.enqueue(ScriptedReply(text=f"Found t{n}."))
        assert engine.run(governed.thread_run(f"t{n}")).output["messages"][-1]["content"] == f"Found t{n}."
        assert history_texts(context, feed_id=governed.thread_feed(f"t{n}")) == [
            ("User", governed.thread_question(f"t{n}")), ("Assistant", f"Found t{n}.")]


# A process that makes one governed turn on thread "T" with SQLite checkpoints and stops dead when
# the turn's dispatch is settled: before or after the settlement lands, in either case after the
# answer joined the history and before the step's checkpoint.
STOPS_AT_SETTLE = """
import os, sys
sys.path.insert(0, {tests!r})
import brindlax_engine as bx
from fixtures import governed

class StopsAtSettle(bx.DurableProviderDispatchReceiptStore):
    def __init__(self, journal):
        super().__init__()
        self.journal = journal
    def persist(self, receipt):
        return self.journal.persist(receipt)
    def settle(self, dispatch_id, outcome):
        if {settled!r}:
            self.journal.settle(dispatch_id, outcome)
        os._exit(3)
    def outcome(self, dispatch_id, receipt_id):
        return self.journal.outcome(dispatch_id, receipt_id)

provider = governed.schema_provider({source!r})
context, receipts = governed.sqlite_stores({folder!r})
{before_the_run}
engine = bx.GraphEngine.compile(governed.LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL),
                                bx.SqliteCheckpointStore({checkpoints!r}))
governed.strict_profile(provider, context, StopsAtSettle(receipts)).attach(engine)
engine.run(governed.thread_run("T", governed.QUESTION))
"""


def stopped_at_settle(server, folder, settled, before_the_run="", failure=None):
    """Runs STOPS_AT_SETTLE in a process of its own, after `before_the_run` (code run in it over its stores),
    which stops at settle, or fails with `failure` when given; returns the engine of this process over the
    same stores, with the profile attached, and its context store."""
    checkpoints = str(folder / "checkpoints.db")
    script = STOPS_AT_SETTLE.format(tests=str(Path(governed.__file__).parent.parent), settled=settled,
                                    source=server.descriptor_source(), folder=str(folder),
                                    checkpoints=checkpoints, before_the_run=before_the_run)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    if failure is None:
        assert child.returncode == 3, child.stderr.decode()
    else:
        assert child.returncode == 1 and failure in child.stderr.decode(), child.stderr.decode()

    provider = governed.schema_provider(server.descriptor_source())
    context, receipts = sqlite_stores(folder)
    engine = bx.GraphEngine.compile(governed.LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL),
                                    bx.SqliteCheckpointStore(checkpoints))
    strict_profile(provider, context, receipts).attach(engine)
    return engine, context


@pytest.mark.parametrize("settled", [False, True], ids=["stopped before settling", "stopped after settling"])
def test_resuming_a_thread_after_a_crash_uses_the_recorded_answer(server, tmp_path, settled):
    server.enqueue(ScriptedReply(text="It left on Monday."))
    engine, context = stopped_at_settle(server, tmp_path, settled)
    [(receipt, outcome)] = journal(tmp_path)
    assert (outcome is not None) == settled

    result = engine.resume("T")

    assert result.output["messages"][-1]["content"] == "It left on Monday."
    assert len(server.requests) == 1  # nothing sent again
    assert thread_history(context, "T") == [("User", QUESTION), ("Assistant", "It left on Monday.")]
    assert [(entry.id, outcome.state) for entry, outcome in journal(tmp_path)] == [(receipt.id, State.Succeeded)]


FAILING_ANSWER = """
import sqlite3
sqlite3.connect({folder!r} + "/context.db").execute(
    "CREATE TRIGGER the_disk_fills BEFORE INSERT ON brindlax_context_history "
    "WHEN NEW.message_id LIKE '%/response/%' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END")
"""

# How a turn's question could be in the history without its answer: the answer's write failed (the
# process goes on, and its run fails with the store's error), or the question was written alone (as an
# older engine wrote a turn, in two steps) and the process stopped before the answer and the settlement.
SPLITS = {
    "the answer's write failed": (FAILING_ANSWER, "the disk is full", "DROP TRIGGER the_disk_fills"),
    "the question was written alone": ("", None, "DELETE FROM brindlax_context_history "
                                                 "WHERE message_id LIKE '%/response/%'"),
}


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_a_turn_stopped_between_its_question_and_its_answer_waits_for_the_callers_decision(server, tmp_path,
                                                                                           split):
    before_the_run, failure, afterwards = split
    server.enqueue(ScriptedReply(text="It left on Monday."))
    engine, context = stopped_at_settle(server, tmp_path, False, before_the_run.format(folder=str(tmp_path)),
                                        failure)
    with sqlite3.connect(tmp_path / "context.db") as database:
        database.execute(afterwards)
    [(pending, outcome)] = journal(tmp_path)
    assert outcome is None

    with pytest.raises(RuntimeError, match="never settled") as refused:
        engine.resume("T")
    assert refused.value.dispatch_receipt.id == pending.id
    assert len(server.requests) == 1  # not sent again on its own

    governed.settle(sqlite_stores(tmp_path)[1], pending, State.ReconciliationRequired)
    server.enqueue(ScriptedReply(text="It is on its way."))
    assert engine.resume("T").output["messages"][-1]["content"] == "It is on its way."
    assert len(server.requests) == 2
    assert thread_history(context, "T") == [("User", QUESTION), ("Assistant", "It is on its way.")]


def test_a_model_call_retried_after_its_answer_was_recorded_uses_that_answer(server, tmp_path):
    # The journal fails once, after the answer joined the history: the node's retry finds it there.
    class SettleFailsOnce(DictReceiptStore):
        failed = False

        def settle(self, dispatch_id, outcome):
            if not self.failed:
                self.failed = True
                raise OSError("the journal is briefly away")
            return super().settle(dispatch_id, outcome)

    server.enqueue(ScriptedReply(text="Once."))
    provider = governed.schema_provider(server.descriptor_source())
    context = bx.SQLiteContextStore(str(tmp_path / "context.db"))
    receipts = SettleFailsOnce()
    graph = {**governed.LLM_ONLY, "nodes": {"model": {"type": "llm_call",
                                                      "retry_policy": {"max_retries": 1, "initial_delay_ms": 1}}}}
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(provider=provider, model=governed.MODEL))
    strict_profile(provider, context, receipts).attach(engine)

    result = engine.run(asks("Pay once?", thread_id="R"))

    assert result.output["messages"][-1]["content"] == "Once."
    assert len(server.requests) == 1
    assert thread_history(context, "R") == [("User", "Pay once?"), ("Assistant", "Once.")]
    assert [outcome.state for outcome in receipts.outcomes.values()] == [State.Succeeded]


def test_a_step_run_again_from_its_checkpoint_gets_its_recorded_answer(server, tmp_path):
    server.enqueue(ScriptedReply(text="Answered once."))
    provider = governed.schema_provider(server.descriptor_source())
    context, receipts = sqlite_stores(tmp_path)
    engine = bx.GraphEngine.compile(governed.LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL),
                                    bx.InMemoryCheckpointStore())
    strict_profile(provider, context, receipts).attach(engine)
    engine.run(asks("Once more?", thread_id="T"))
    [before_the_call] = [checkpoint for checkpoint in engine.get_state_history("T") if checkpoint.step == 0]

    again = engine.resume_from(bx.RunConfig(thread_id="T"), before_the_call.id)

    assert again.output["messages"][-1]["content"] == "Answered once."
    assert len(server.requests) == 1
    assert thread_history(context, "T") == [("User", "Once more?"), ("Assistant", "Answered once.")]


def test_a_step_run_again_under_another_epoch_is_a_new_turn(server, tmp_path):
    # The window the step would send now carries a policy the answered one did not.
    server.enqueue(ScriptedReply(text="Answered once."), ScriptedReply(text="Answered under the policy."))
    provider = governed.schema_provider(server.descriptor_source())
    context, receipts = sqlite_stores(tmp_path)
    engine = bx.GraphEngine.compile(governed.LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL),
                                    bx.InMemoryCheckpointStore())
    profile = strict_profile(provider, context, receipts)
    profile.attach(engine)
    engine.run(asks("Once more?", thread_id="T"))
    [before_the_call] = [checkpoint for checkpoint in engine.get_state_history("T") if checkpoint.step == 0]
    policy = cr.artifact(content="Refunds take five days.")
    assert context.put_artifact(governed.OWNER, policy) == bx.ContextArtifactPutResult.Stored
    profile.activate(governed.OWNER, governed.epoch_over(context, artifacts=[policy]))

    again = engine.resume_from(bx.RunConfig(thread_id="T"), before_the_call.id)

    assert again.output["messages"][-1]["content"] == "Answered under the policy."
    assert len(server.requests) == 2
    assert "Refunds take five days." in [m.get("content") for m in server.requests[1].body["messages"]]
