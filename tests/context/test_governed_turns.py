"""Governed turns invoked directly: RuntimeInterpositionController and StrictRuntimeProfile run hooks,
assembly, receipt, dispatch, settlement, hooks and the history append around a SchemaProvider on the
loopback model server; what they refuse is refused before anything is sent."""

import gc
import weakref

import pytest

import brindlax_engine as bx
from fixtures import governed
from fixtures.context_records import DictReceiptStore, artifact
from fixtures.governed import BINDING, OWNER, epoch_over, history_texts, journal, request, sqlite_stores
from fixtures.graphs import AGENT_LOOP
from fixtures.hooks import Recorder, hook
from fixtures.model_server import ScriptedReply
from fixtures.provider_requests import Relay

State = bx.ProviderDispatchState
Phase = bx.HookPhase


@pytest.fixture
def stores(tmp_path):
    return sqlite_stores(tmp_path)


def provider_hooks(recorder):
    return bx.create_hook_runtime([hook("before", Phase.BeforeProviderRequest),
                                   hook("after", Phase.AfterProviderResponse)], {"audit": recorder})


def test_a_turn_runs_hooks_receipt_dispatch_settlement_and_joins_the_history(server, provider, stores, tmp_path):
    server.enqueue(ScriptedReply(text="It ships today."), ScriptedReply(text="Tomorrow, by noon."))
    context, receipts = stores
    recorder = Recorder()
    profile = governed.strict_profile(provider, context, receipts, provider_hooks(recorder))
    first = request(provider, "Where is my order?")

    assert profile.invoke(first).text == "It ships today."
    assert profile.invoke(request(provider, "When does it arrive?")).text == "Tomorrow, by noon."

    assert [m.parts[0].value for m in first.messages] == ["Where is my order?"]  # unchanged
    assert [m["content"] for m in server.requests[1].body["messages"]] == [
        "Where is my order?", "It ships today.", "When does it arrive?"]
    assert [outcome.state for _, outcome in journal(tmp_path)] == [State.Succeeded] * 2
    assert history_texts(context) == [("User", "Where is my order?"), ("Assistant", "It ships today."),
                                      ("User", "When does it arrive?"), ("Assistant", "Tomorrow, by noon.")]
    assert recorder.event_types == ["provider.request", "provider.response"] * 2
    _, _, before, _ = recorder.calls[0]
    assert (before["node"], before["model"], before["step"]) == ("", governed.MODEL, 0)
    _, _, after, _ = recorder.calls[1]
    assert (after["status"], after["messages"][0]["content"]) == ("completed", "It ships today.")


def test_a_request_hook_sees_every_message_sent_in_its_chat_form(server, provider, stores):
    server.refuses_unanswered_tool_calls = False  # the history's call stays unanswered: its form is the point
    server.enqueue(ScriptedReply(text="Noted."))
    context, receipts = stores
    call = bx.ProviderToolCall()
    call.id, call.name, call.kind, call.input = "c1", "track", bx.ProviderToolCallKind.ClientExecuted, {"order": 42}
    governed.seed_history(context, "My order is late.",
                          bx.ProviderMessage(bx.ProviderRole.Assistant, [bx.Text("Let me "), bx.Text("look.")]),
                          bx.ProviderMessage(bx.ProviderRole.Assistant, [call]))
    recorder = Recorder()
    profile = governed.strict_profile(provider, context, receipts, provider_hooks(recorder))

    profile.invoke(request(provider, governed.message("Be brief.", bx.ProviderRole.System),
                           governed.message("Answer in English.", bx.ProviderRole.Developer), "Where is it?"))

    _, _, before, _ = recorder.calls[0]
    assert before["messages"] == [
        {"role": "system", "content": "Be brief."}, {"role": "developer", "content": "Answer in English."},
        {"role": "user", "content": "My order is late."}, {"role": "assistant", "content": "Let me look."},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "track", "arguments": '{"order":42}'}]},
        {"role": "user", "content": "Where is it?"}]


def test_a_blocking_hook_before_the_call_stops_the_dispatch(server, provider, stores, tmp_path):
    context, receipts = stores
    refuse = Recorder(fail=lambda event_type, data: PermissionError("not during the audit"))
    profile = governed.strict_profile(provider, context, receipts, provider_hooks(refuse))

    with pytest.raises(bx.HookBoundaryBlocked, match="not during the audit"):
        profile.invoke(request(provider, "Where is my order?"))

    assert server.requests == [] and journal(tmp_path) == [] and governed.history(context) == []


def test_a_blocking_hook_after_the_call_keeps_the_answer_out_of_the_history(server, provider, stores, tmp_path):
    server.enqueue(ScriptedReply(text="Something unsayable."))
    context, receipts = stores
    refuse = Recorder(fail=lambda event_type, data: ValueError("withheld")
                      if event_type == "provider.response" else None)
    profile = governed.strict_profile(provider, context, receipts, provider_hooks(refuse))

    with pytest.raises(bx.HookBoundaryBlocked, match="withheld"):
        profile.invoke(request(provider, "Say it."))

    # The call happened and is settled; the answer was never admitted.
    assert [outcome.state for _, outcome in journal(tmp_path)] == [State.Succeeded]
    assert governed.history(context) == []


def test_a_turn_over_the_token_budget_is_refused_before_anything_is_sent(server, provider, stores, tmp_path):
    context, receipts = stores
    rules = artifact(content="rule " * 500, kind=bx.ContextArtifactKind.HardConstraint)
    context.put_artifact(OWNER, rules)
    profile = governed.strict_profile(provider, context, receipts, max_input_tokens=200,
                                      required_context_artifact_ids=[rules.id])

    with pytest.raises(bx.ContextBudgetBlocked, match="max_input_tokens 200"):
        profile.invoke(request(provider, "Hi"))

    assert server.requests == [] and journal(tmp_path) == [] and governed.history(context) == []


def test_a_failed_call_is_settled_and_the_turn_may_be_sent_again(server, provider, stores, tmp_path):
    server.enqueue(ScriptedReply(status=400, error_message="overloaded"), ScriptedReply(text="Here."))
    context, receipts = stores
    profile = governed.strict_profile(provider, context, receipts)

    with pytest.raises(bx.ProviderOutcomeError, match="overloaded"):
        profile.invoke(request(provider, "Hello?"))
    assert profile.invoke(request(provider, "Hello?")).text == "Here."

    [(first, failed), (second, answered)] = journal(tmp_path)
    assert (failed.state, answered.state) == (State.Failed, State.Succeeded)
    assert first.dispatch_id.endswith("#1") and second.dispatch_id.endswith("#2")
    assert history_texts(context) == [("User", "Hello?"), ("Assistant", "Here.")]


def test_a_call_dropped_after_the_request_was_read_is_not_sent_again_and_stays_pending(
        server, provider, stores, tmp_path):
    server.enqueue(ScriptedReply(text="Hello."), ScriptedReply(dropped=True))
    context, receipts = stores
    profile = governed.strict_profile(provider, context, receipts)
    assert profile.invoke(request(provider, "Hi")).text == "Hello."  # its connection stays open

    with pytest.raises(RuntimeError, match="ended without a known outcome") as raised:
        profile.invoke(request(provider, "Still there?"))

    assert len(server.requests) == 2
    [(_, answered), (pending, outcome)] = journal(tmp_path)
    assert (answered.state, outcome) == (State.Succeeded, None)
    assert raised.value.dispatch_receipt.dispatch_id == pending.dispatch_id


def test_an_inactive_controller_sends_nothing(server, provider):
    controller = bx.RuntimeInterpositionController(provider, bx.InMemoryContextStore(),
                                                   bx.InMemoryProviderDispatchReceiptStore(), BINDING)
    assert not controller.active
    with pytest.raises(RuntimeError, match="not active"):
        controller.invoke(request(provider, "Hello?"))

    controller.activate(OWNER, epoch_over(bx.InMemoryContextStore(), guarantee=bx.RuntimeGuaranteeProfile.Recorded))
    assert controller.active
    controller.clear()
    with pytest.raises(RuntimeError, match="not active"):
        controller.invoke(request(provider, "Hello?"))
    assert server.requests == []


def test_a_controller_of_in_memory_stores_governs_recorded_turns(server, provider):
    server.enqueue(ScriptedReply(text="Recorded."))
    context, receipts = bx.InMemoryContextStore(), bx.InMemoryProviderDispatchReceiptStore()
    controller = bx.RuntimeInterpositionController(provider, context, receipts, BINDING)
    controller.activate(OWNER, epoch_over(context, guarantee=bx.RuntimeGuaranteeProfile.Recorded))

    assert controller.invoke(request(provider, "Hello?")).text == "Recorded."
    assert history_texts(context) == [("User", "Hello?"), ("Assistant", "Recorded.")]


@pytest.mark.parametrize("lacking, fragment", [
    ("hooks", "a hook runtime"),
    ("durable stores", "a durable context store, a durable dispatch receipt store"),
])
def test_a_strict_turn_needs_hooks_and_durable_stores(server, provider, stores, lacking, fragment):
    if lacking == "hooks":
        profile = governed.strict_profile(provider, *stores)
        profile.activate(OWNER, epoch_over(stores[0], guarantee=bx.RuntimeGuaranteeProfile.Recorded))
        controller = profile.interposition
        controller.set_hook_runtime(None)  # a strict profile's controller stays strict
    else:
        context = bx.InMemoryContextStore()
        controller = bx.RuntimeInterpositionController(provider, context,
                                                       bx.InMemoryProviderDispatchReceiptStore(), BINDING)
        controller.set_hook_runtime(governed.silent_hooks())
        controller.activate(OWNER, epoch_over(context))  # a Strict epoch

    with pytest.raises(RuntimeError, match=fragment):
        controller.invoke(request(provider, "Hello?"))
    assert server.requests == []


def test_the_controller_outlives_its_profile_with_a_python_provider_and_store(server, provider, tmp_path):
    server.enqueue(ScriptedReply(text="Still here."), ScriptedReply(text="And in a graph."))
    relay, store = Relay(provider), DictReceiptStore()
    profile = bx.StrictRuntimeProfile(relay, bx.SQLiteContextStore(str(tmp_path / "context.db")), store,
                                      governed.silent_hooks(), BINDING, 0)
    controller = profile.interposition
    assert profile.interposition is controller and profile.dispatch_store is store
    profile.activate(OWNER, epoch_over(profile.context_store))
    gone = weakref.ref(profile), weakref.ref(relay), weakref.ref(store)
    del profile, relay, store
    gc.collect()

    assert gone[0]() is None and gone[1]() is not None and gone[2]() is not None
    assert controller.invoke(request(provider, "Anyone?")).text == "Still here."
    engine = bx.GraphEngine.compile(AGENT_LOOP, bx.NodeContext(model=governed.MODEL))  # no provider
    engine.set_runtime_interposition(controller)
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": "And now?"}]})
    assert engine.run(config).output["messages"][-1]["content"] == "And in a graph."
    assert [outcome.state for outcome in gone[2]().outcomes.values()] == [State.Succeeded] * 2


def test_profile_properties_are_the_objects_it_was_given(provider, stores):
    context, receipts = stores
    runtime = governed.silent_hooks()
    profile = bx.StrictRuntimeProfile(provider, context, receipts, runtime, BINDING, 0)
    assert profile.hooks is runtime and profile.context_store is context and profile.dispatch_store is receipts
    assert profile.interposition is profile.interposition
    assert not profile.active and not profile.interposition.active


@pytest.mark.parametrize("make", [
    lambda p, c, r, h: bx.StrictRuntimeProfile(p, c, r, h, BINDING),
    lambda p, c, r, h: bx.StrictRuntimeProfile(p, bx.InMemoryContextStore(), r, h, BINDING, 0),
    lambda p, c, r, h: bx.StrictRuntimeProfile(p, c, bx.InMemoryProviderDispatchReceiptStore(), h, BINDING, 0),
    lambda p, c, r, h: bx.StrictRuntimeProfile(None, c, r, h, BINDING, 0),
    lambda p, c, r, h: bx.StrictRuntimeProfile(p, c, r, None, BINDING, 0),
    lambda p, c, r, h: bx.StrictRuntimeProfile(p, c, r, h, BINDING, -1),
    lambda p, c, r, h: bx.RuntimeInterpositionController(None, c, r, BINDING),
    lambda p, c, r, h: bx.RuntimeInterpositionController(p, None, r, BINDING),
    lambda p, c, r, h: bx.RuntimeInterpositionController(p, c, None, BINDING),
    lambda p, c, r, h: bx.RuntimeInterpositionController(p, c, r, BINDING).activate(owner="o", epoch=None),
], ids=["no token limit", "in-memory context store", "in-memory receipts", "no provider", "no hooks",
        "negative limit", "controller without provider", "controller without context store",
        "controller without receipts", "activate by keyword"])
def test_missing_or_mistyped_arguments_are_refused(provider, stores, make):
    with pytest.raises(TypeError):
        make(provider, *stores, governed.silent_hooks())


def test_an_empty_binding_identity_or_owner_is_refused(provider, stores):
    with pytest.raises(ValueError, match="binding identity"):
        bx.RuntimeInterpositionController(provider, *stores, "")
    with pytest.raises(ValueError, match="binding identity"):
        bx.StrictRuntimeProfile(provider, *stores, governed.silent_hooks(), "", 0)
    with pytest.raises(ValueError, match="names nobody"):
        bx.RuntimeInterpositionController(provider, *stores, BINDING).activate("", epoch_over(stores[0]))


def test_a_controller_may_drop_its_hooks_and_a_graph_engine_its_controller(provider, stores):
    controller = bx.RuntimeInterpositionController(provider, *stores, BINDING)
    controller.set_hook_runtime(governed.silent_hooks())
    controller.set_hook_runtime(None)
    engine = bx.GraphEngine.compile(AGENT_LOOP, bx.NodeContext())
    engine.set_runtime_interposition(controller)
    engine.set_runtime_interposition(None)
    with pytest.raises(TypeError):
        engine.set_runtime_interposition(governed.silent_hooks())
