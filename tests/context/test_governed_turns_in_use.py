"""Governed turns driven the way an agent application drives them: several graph threads under one
profile, parallel model calls, calls cut off in flight, cancelled awaited runs, concurrent turns on one
feed, hooks that audit what is sent, repeated messages and Python receipt stores that misbehave. Each
case counts what the loopback model server was sent: nothing is paid for twice or paid and dropped."""

import asyncio
import itertools
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import brindlax_engine as bx
from fixtures import governed
from fixtures.context_records import DictReceiptStore
from fixtures.governed import BINDING, LLM_ONLY, OWNER, epoch_over, history_texts, journal, request, sqlite_stores
from fixtures.graphs import registry_of
from fixtures.hooks import Recorder, hook
from fixtures.model_server import ScriptedReply

State = bx.ProviderDispatchState
Phase = bx.HookPhase



@pytest.fixture
def stores(tmp_path):
    return sqlite_stores(tmp_path)


def governed_engine(provider, stores, graph=LLM_ONLY, hooks=None, registry=None, **profile):
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(provider=provider, model=governed.MODEL),
                                    bx.InMemoryCheckpointStore(), registry)
    strict = governed.strict_profile(provider, *stores, hooks, **profile)
    strict.attach(engine)
    return engine, strict


def asks(text, thread_id):
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
    config.thread_id = thread_id
    return config


def sent_texts(server, index):
    return [message.get("content") for message in server.requests[index].body["messages"]]


def thread_history(context, thread_id):
    return history_texts(context, feed_id=f"{governed.FEED}/thread/{thread_id}")


def test_each_graph_thread_keeps_its_own_conversation_under_one_profile(server, provider, stores):
    server.enqueue(ScriptedReply(text="ans1"), ScriptedReply(text="ans2"), ScriptedReply(text="ans3"))
    engine, _ = governed_engine(provider, stores)

    engine.run(asks("a1", "A"))
    engine.run(asks("b1", "B"))
    engine.run(asks("a2", "A"))

    assert sent_texts(server, 1) == ["b1"]
    assert sent_texts(server, 2) == ["a1", "ans1", "a2"]
    context = stores[0]
    assert thread_history(context, "A") == [("User", "a1"), ("Assistant", "ans1"), ("User", "a2"),
                                            ("Assistant", "ans3")]
    assert thread_history(context, "B") == [("User", "b1"), ("Assistant", "ans2")]
    assert governed.history(context) == []  # the epoch's own feed is for direct invokes


def fan_out(left_instructions, right_instructions):
    return {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"left": {"type": "llm_call", "config": {"instructions": left_instructions}},
                  "right": {"type": "llm_call", "config": {"instructions": right_instructions}}},
        "edges": [{"from": "__start__", "to": "left"}, {"from": "__start__", "to": "right"},
                  {"from": "left", "to": "__end__"}, {"from": "right", "to": "__end__"}],
    }


@pytest.mark.parametrize("instructions", [("Answer.", "Answer."), ("Answer.", "Check the answer.")],
                         ids=["equal requests", "different requests"])
def test_parallel_model_calls_of_a_governed_step_are_refused_before_anything_is_sent(server, provider, stores,
                                                                                     tmp_path, instructions):
    server.enqueue(ScriptedReply(text="one"), ScriptedReply(text="two"))
    engine, _ = governed_engine(provider, stores, fan_out(*instructions))

    for _ in range(2):  # and again: nothing is left over to reconcile
        with pytest.raises(RuntimeError, match="one model turn at a time.*'left', 'right'"):
            engine.run(asks("Same?", "fan"))

    assert server.requests == [] and journal(tmp_path) == []
    assert thread_history(stores[0], "fan") == []


def test_a_governed_graph_may_fan_out_a_model_call_beside_other_nodes(server, provider, stores):
    server.enqueue(ScriptedReply(text="Answered."))
    graph = {
        "channels": {"messages": {"reducer": "append", "default": []}, "notes": {"reducer": "append",
                                                                                  "default": []}},
        "nodes": {"model": {"type": "llm_call"}, "note": {"type": "note"}},
        "edges": [{"from": "__start__", "to": "model"}, {"from": "__start__", "to": "note"},
                  {"from": "model", "to": "__end__"}, {"from": "note", "to": "__end__"}],
    }
    registry = registry_of(note=lambda input: [bx.ChannelWrite("notes", ["seen"])])
    engine, _ = governed_engine(provider, stores, graph, registry=registry)

    result = engine.run(asks("Hi?", "fan"))

    assert result.output["messages"][-1]["content"] == "Answered." and result.output["notes"] == ["seen"]
    assert thread_history(stores[0], "fan") == [("User", "Hi?"), ("Assistant", "Answered.")]


def test_a_call_that_may_have_reached_the_provider_is_left_for_the_caller_to_reconcile(server, stores, tmp_path):
    # The server reads the request and answers too late: the deadline passes in mid-call.
    server.enqueue(ScriptedReply(text="too late", delay_s=2))
    provider = governed.schema_provider(server.descriptor_source(), timeout_ms=300)
    context, receipts = stores
    profile = governed.strict_profile(provider, context, receipts)

    with pytest.raises(RuntimeError, match="may have reached the provider") as cut_off:
        profile.invoke(request(provider, "Hello?"))
    pending = cut_off.value.dispatch_receipt
    assert receipts.state(pending.dispatch_id) == State.AdmittedPending

    with pytest.raises(RuntimeError, match="never settled") as again:
        profile.invoke(request(provider, "Hello?"))  # not sent a second time on its own
    assert again.value.dispatch_receipt.id == pending.id
    assert len(server.requests) == 1 and governed.history(context) == []


def test_an_answer_joins_the_history_before_its_dispatch_is_settled(server, provider, tmp_path):
    # A store that stops at settle, as a process killed between settle and the history append would.
    class StopsAtSettle(DictReceiptStore):
        def settle(self, dispatch_id, outcome):
            raise OSError("the process stops here")

    server.enqueue(ScriptedReply(text="Kept."))
    context = bx.SQLiteContextStore(str(tmp_path / "context.db"))
    profile = governed.strict_profile(provider, context, StopsAtSettle())

    with pytest.raises(OSError, match="the process stops here"):
        profile.invoke(request(provider, "Anything?"))

    assert history_texts(context) == [("User", "Anything?"), ("Assistant", "Kept.")]
    [response] = [record for record in governed.history(context) if "/response/" in record.message_id]
    assert response.message_id.endswith("/response/1")  # names the dispatch, for reconciling it


def test_a_cancelled_awaited_run_lands_nothing_after_its_cancellation(server, provider, stores):
    server.enqueue(ScriptedReply(text="Paid, then cancelled."), ScriptedReply(text="The next turn."))
    answered = threading.Event()

    def slow_audit(input, event_type, data):
        if event_type == "provider.response" and not answered.is_set():
            answered.set()
            time.sleep(0.5)

    hooks = bx.create_hook_runtime([hook("after", Phase.AfterProviderResponse)], {"audit": slow_audit})
    engine, _ = governed_engine(provider, stores, hooks=hooks)
    context = stores[0]

    async def cancelled_then_next():
        running = asyncio.ensure_future(engine.run_async(asks("Cancel me.", "C")))
        while not answered.is_set():
            await asyncio.sleep(0.01)
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
        told = thread_history(context, "C")
        await asyncio.sleep(1.0)  # the run goes on past the hook, and must write nothing
        return told, await engine.run_async(asks("Next.", "C"))

    told, result = asyncio.run(cancelled_then_next())

    assert told == []
    assert result.output["messages"][-1]["content"] == "The next turn."
    assert thread_history(context, "C") == [("User", "Next."), ("Assistant", "The next turn.")]


def test_the_loser_of_two_concurrent_turns_on_one_feed_gets_its_paid_answer(server, provider, stores, tmp_path):
    server.enqueue(ScriptedReply(text="first", delay_s=0.3), ScriptedReply(text="second", delay_s=0.6))
    context, receipts = stores
    profile = governed.strict_profile(provider, context, receipts)
    results = {}

    def turn(text):
        try:
            results[text] = profile.invoke(request(provider, text)).text
        except RuntimeError as error:
            results[text] = error

    threads = [threading.Thread(target=turn, args=(text,)) for text in ("one", "two")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)

    lost = [value for value in results.values() if isinstance(value, RuntimeError)]
    assert len(lost) == 1 and len(server.requests) == 2
    assert "not recorded in the history" in str(lost[0])
    assert lost[0].outcome.text in ("first", "second")
    assert lost[0].dispatch_receipt.dispatch_id in {receipt.dispatch_id for receipt, _ in journal(tmp_path)}
    assert [outcome.state for _, outcome in journal(tmp_path)] == [State.Succeeded] * 2
    assert len(governed.history(context)) == 2


def test_hooks_before_the_call_see_the_assembled_window(server, provider, stores):
    server.enqueue(ScriptedReply(text="It ships today."))
    context, receipts = stores
    governed.seed_history(context, "Where is my order?", "Let me look.")
    recorder = Recorder()
    hooks = bx.create_hook_runtime([hook("before", Phase.BeforeProviderRequest)], {"audit": recorder})
    profile = governed.strict_profile(provider, context, receipts, hooks)

    profile.invoke(request(provider, "Any news?"))

    _, _, before, _ = recorder.calls[0]
    seen = [message["content"] for message in before["messages"]]
    assert seen == sent_texts(server, 0) == ["Where is my order?", "Let me look.", "Any news?"]


def test_controlled_dispatch_sends_an_assembled_turn(server, provider, stores, tmp_path):
    server.enqueue(ScriptedReply(text="Dispatched by hand."))
    context, receipts = stores
    governed.seed_history(context, "Earlier question", "Earlier answer")
    assembler = bx.RuntimeTurnAssembler(context)
    asked = request(provider, "Now?")
    _, assembly = assembler.assemble(provider, OWNER, epoch_over(context), asked)
    controlled = bx.ControlledProvider(provider, receipts, BINDING)

    assert controlled.dispatch("by-hand-1", assembly, asked).text == "Dispatched by hand."

    assert sent_texts(server, 0) == ["Earlier question", "Earlier answer", "Now?"]
    [(receipt, outcome)] = journal(tmp_path)
    assert (receipt.dispatch_id, outcome.state) == ("by-hand-1", State.Succeeded)


def single_message_estimate(provider, text):
    _, receipt = bx.RuntimeTurnAssembler(bx.InMemoryContextStore()).assemble(
        provider, OWNER, epoch_over(bx.InMemoryContextStore()), request(provider, text))
    return receipt.estimated_input_tokens


@pytest.mark.parametrize("spare", [0, -1], ids=["room for the new message", "no room"])
def test_a_repeated_user_message_is_a_new_turn(server, provider, stores, spare):
    server.enqueue(ScriptedReply(text="Hello again."))
    context, receipts = stores
    governed.seed_history(context, "Hello")  # the feed ends with the same user message
    budget = single_message_estimate(provider, "Hello") + spare
    profile = governed.strict_profile(provider, context, receipts, max_input_tokens=budget)

    if spare < 0:
        with pytest.raises(bx.ContextBudgetBlocked):
            profile.invoke(request(provider, "Hello"))
        assert server.requests == []
        return
    assert profile.invoke(request(provider, "Hello")).text == "Hello again."
    assert sent_texts(server, 0) == ["Hello"]  # the history was cut, the new message kept
    assert history_texts(context) == [("User", "Hello"), ("User", "Hello"), ("Assistant", "Hello again.")]


def dispatched_by_hand(provider, context, receipts):
    """Dispatches a prepared turn through `receipts`: a dispatch that sent nothing leaves the prepared
    request unconsumed, however it failed."""
    assembler = bx.RuntimeTurnAssembler(context)
    prepared, assembly = assembler.assemble(provider, OWNER, epoch_over(context), request(provider, "Hi"))
    try:
        bx.ControlledProvider(provider, receipts, BINDING).dispatch_prepared("d-1", assembly, prepared)
    finally:
        assert not prepared.consumed


def invoked_through_a_profile(provider, context, receipts):
    governed.strict_profile(provider, context, receipts).invoke(request(provider, "Hi"))


def run_in_a_graph(provider, context, receipts):
    engine = bx.GraphEngine.compile(LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL))
    governed.strict_profile(provider, context, receipts).attach(engine)
    engine.run(asks("Hi", "wrong-store"))


ROUTES = {"dispatch_prepared": dispatched_by_hand, "profile invoke": invoked_through_a_profile,
          "graph run": run_in_a_graph}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize(
    "returned, error, message",
    [
        ("Stored", RuntimeError, "^Unable to cast Python instance of type <class 'str'>: "
                                 "persist returned str; it must return a ProviderDispatchReceiptPutResult$"),
        (None, TypeError, r"^WrongPersist\.persist returned None \(NoneType\); "
                          r"it must return a ProviderDispatchReceiptPutResult$"),
    ],
    ids=["str", "None"],
)
def test_a_python_receipt_store_that_returns_the_wrong_type_sends_nothing(server, provider, stores, route,
                                                                          returned, error, message):
    class WrongPersist(DictReceiptStore):
        def persist(self, receipt):
            return returned

    with pytest.raises(error, match=message):
        ROUTES[route](provider, stores[0], WrongPersist())

    assert server.requests == []


def test_a_context_budget_refusal_in_a_graph_is_not_retried(server, provider, stores):
    graph = {**LLM_ONLY, "nodes": {"model": {"type": "llm_call",
                                             "retry_policy": {"max_retries": 2, "initial_delay_ms": 1}}}}
    engine, _ = governed_engine(provider, stores, graph, max_input_tokens=5)

    with pytest.raises(bx.ContextBudgetBlocked) as blocked:
        engine.run(asks("A question that cannot fit in five tokens", "budget"))

    assert blocked.value.attempts == 1
    assert server.requests == []


def answered_together(count):
    """A responder that holds the first `count` requests until all of them have arrived, so their
    turns are in flight at once; each is answered with its question."""
    arrived = threading.Barrier(count, timeout=30)
    seen = itertools.count()

    def respond(request):
        if next(seen) < count:
            arrived.wait()
        return ScriptedReply(text=f"Answer to: {request.body['messages'][-1]['content']}")

    return respond


def run_without_a_thread(engine, text, metadata=None):
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
    return engine.run(config) if metadata is None else engine.run(config, metadata)


def test_runs_without_a_thread_id_each_keep_a_conversation_of_their_own(server, provider, stores):
    engine, _ = governed_engine(provider, stores)
    server.enqueue(ScriptedReply(text="Answer to: question of user A"))
    run_without_a_thread(engine, "question of user A")

    server.responder = answered_together(2)
    with ThreadPoolExecutor(2) as pool:  # two more at once
        results = list(pool.map(lambda text: run_without_a_thread(engine, text),
                                ["question of user B", "question of user C"]))

    assert sorted(sent_texts(server, i) for i in range(3)) == [
        ["question of user A"], ["question of user B"], ["question of user C"]]
    assert [result.output["messages"][-1]["content"] for result in results] == [
        "Answer to: question of user B", "Answer to: question of user C"]
    assert governed.history(stores[0]) == []  # the epoch's own feed is for direct invokes


def answers_each_question(request):
    return ScriptedReply(text=f"answer to: {request.body['messages'][-1]['content']}")


@pytest.mark.parametrize("thread_id", [None, "T"], ids=["no thread id", "a thread id without checkpoints"])
@pytest.mark.parametrize("second", ["Delete my account, please.", "What is the capital of France?"],
                         ids=["another question", "the same question"])
def test_a_new_run_under_a_reused_run_id_is_a_new_turn(server, provider, stores, thread_id, second):
    engine = bx.GraphEngine.compile(LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL))
    governed.strict_profile(provider, *stores).attach(engine)
    server.responder = answers_each_question
    metadata = bx.RunMetadata(run_id="support-42")

    def run(text):
        config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
        if thread_id:
            config.thread_id = thread_id
        return engine.run(config, metadata).output["messages"][-1]["content"]

    assert run("What is the capital of France?") == "answer to: What is the capital of France?"
    assert run(second) == f"answer to: {second}"
    assert len(server.requests) == 2


def test_a_turn_answered_but_not_recorded_is_not_retried(server, provider, stores, tmp_path):
    # Two runs on one conversation at once (one run id): the turn that lands second was paid for.
    graph = {**LLM_ONLY, "nodes": {"model": {"type": "llm_call",
                                             "retry_policy": {"max_retries": 2, "initial_delay_ms": 1}}}}
    engine, _ = governed_engine(provider, stores, graph)
    server.responder = answered_together(2)

    def run(text):
        try:
            return run_without_a_thread(engine, text, bx.RunMetadata(run_id="shared"))
        except RuntimeError as error:
            return error

    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(run, ["one", "two"]))

    [lost] = [result for result in results if isinstance(result, RuntimeError)]
    assert "not recorded in the history" in str(lost) and lost.attempts == 1
    assert len(server.requests) == 2
    assert lost.outcome.text in ("Answer to: one", "Answer to: two")
    assert [outcome.state for _, outcome in journal(tmp_path)] == [State.Succeeded] * 2
    assert lost.dispatch_receipt.dispatch_id in {receipt.dispatch_id for receipt, _ in journal(tmp_path)}


MODEL = {"type": "llm_call"}


def subgraph(**nodes):
    """A subgraph node over the messages channel whose graph runs `nodes` one after another."""
    chain = ["__start__", *nodes, "__end__"]
    return {"type": "subgraph", "config": {"graph": {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": nodes,
        "edges": [{"from": a, "to": b} for a, b in zip(chain, chain[1:])]}}}


def side_by_side(**nodes):
    return {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": nodes,
        "edges": [edge for name in nodes for edge in ({"from": "__start__", "to": name},
                                                       {"from": name, "to": "__end__"})],
    }


SENDS_INTO_A_SUBGRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"fan": {"type": "fan"}, "inner": subgraph(model=MODEL)},
    "edges": [{"from": "__start__", "to": "fan"}, {"from": "inner", "to": "__end__"}],
}


@pytest.mark.parametrize("graph, named", [
    (side_by_side(model=MODEL, inner=subgraph(model=MODEL)), ["model", "inner"]),
    (side_by_side(model=MODEL, outer=subgraph(deeper=subgraph(model=MODEL))), ["model", "outer"]),
    (side_by_side(first=subgraph(model=MODEL), second=subgraph(plain={"type": "plain"}, model=MODEL)),
     ["first", "second"]),
    (SENDS_INTO_A_SUBGRAPH, ["inner', 'inner"]),
], ids=["beside a subgraph", "beside a nested subgraph", "two subgraphs", "sends into a subgraph"])
def test_model_calls_inside_subgraphs_count_toward_one_turn_at_a_time(server, provider, stores, tmp_path,
                                                                       graph, named):
    registry = registry_of(fan=lambda input: [bx.Send("inner", {}), bx.Send("inner", {})],
                           plain=lambda input: [])
    engine, _ = governed_engine(provider, stores, graph, registry=registry)

    with pytest.raises(RuntimeError, match="one model turn at a time") as refused:
        engine.run(asks("Same?", "deep"))

    assert all(f"'{name}'" in str(refused.value) for name in named)
    assert server.requests == [] and journal(tmp_path) == []


def test_a_subgraph_model_call_beside_plain_nodes_is_governed(server, provider, stores):
    server.enqueue(ScriptedReply(text="From inside."))
    graph = side_by_side(inner=subgraph(model=MODEL), plain={"type": "plain"})
    engine, _ = governed_engine(provider, stores, graph, registry=registry_of(plain=lambda input: []))

    result = engine.run(asks("Deep?", "deep"))

    assert result.output["messages"][-1]["content"] == "From inside."
    assert thread_history(stores[0], "deep/inner") == [("User", "Deep?"), ("Assistant", "From inside.")]
