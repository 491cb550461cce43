"""Turn assembly and controlled dispatch by hand: RuntimeTurnAssembler builds a turn's window from a
context store under an epoch and prepares it through a SchemaProvider on the loopback model server;
ControlledProvider sends it under a dispatch receipt and settles its outcome."""

import gc
import json
import weakref

import pytest

import brindlax_engine as bx
from fixtures import governed
from fixtures.context_records import DictReceiptStore, artifact
from fixtures.governed import OWNER, epoch_over, message, request, seed_history
from fixtures.model_server import ScriptedReply

State = bx.ProviderDispatchState


@pytest.fixture
def store():
    return bx.InMemoryContextStore()


def sent_messages(prepared):
    """(role, content) of every message the prepared openai.chat body carries."""
    return [(m["role"], m.get("content")) for m in json.loads(prepared.encoded_body)["messages"]]


def test_assemble_returns_a_prepared_request_and_its_receipt(provider, store):
    seed_history(store, "My order is late.", "Which order?")
    assembler = bx.RuntimeTurnAssembler(store)
    turn = request(provider, "Order 42.")

    prepared, receipt = assembler.assemble(provider, OWNER, epoch_over(store), turn)

    assert not prepared.consumed and isinstance(receipt, bx.ContextAssemblyReceipt)
    assert sent_messages(prepared) == [("user", "My order is late."), ("assistant", "Which order?"),
                                       ("user", "Order 42.")]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 2)
    assert receipt.normalized_request_digest == bx.RuntimeTurnAssembler.normalized_request_digest(prepared)
    assert receipt.estimated_input_tokens == bx.RuntimeTurnAssembler.estimate_input_tokens(prepared) > 0
    assert bx.RuntimeTurnAssembler.estimate_input_tokens(prepared) == receipt.estimated_input_tokens
    assert not prepared.consumed
    assert [m.parts[0].value for m in turn.messages] == ["Order 42."]  # the request is unchanged
    again, _ = assembler.assemble(provider, OWNER, epoch_over(store), turn)
    assert again is not prepared and not again.consumed


def test_a_request_that_repeats_the_history_carries_it_once(provider, store):
    seed_history(store, "My order is late.", "Which order?")
    conversation = request(provider, message("Be brief.", bx.ProviderRole.System), "My order is late.",
                           message("Which order?", bx.ProviderRole.Assistant), "Order 42.")

    prepared, _ = bx.RuntimeTurnAssembler(store).assemble(provider, OWNER, epoch_over(store), conversation)

    assert sent_messages(prepared) == [("system", "Be brief."), ("user", "My order is late."),
                                       ("assistant", "Which order?"), ("user", "Order 42.")]


def parts(role, *texts):
    return bx.ProviderMessage(role, [bx.Text(text) for text in texts])


@pytest.mark.parametrize("held, asked, carried_once", [
    (parts(bx.ProviderRole.User, "My order ", "is late."), parts(bx.ProviderRole.User, "My order is late."), True),
    (parts(bx.ProviderRole.User, "My order is late."), parts(bx.ProviderRole.User, "My order ", "is late."), True),
    (parts(bx.ProviderRole.User, "My order is late."), parts(bx.ProviderRole.User, "My order is late."), True),
    (parts(bx.ProviderRole.Assistant, "My order is late."), parts(bx.ProviderRole.User, "My order is late."), False),
    (parts(bx.ProviderRole.User, "My order is late."), parts(bx.ProviderRole.User, "My order is late!"), False),
], ids=["held in two parts", "asked in two parts", "the same", "another role", "another text"])
def test_a_repeated_message_is_held_when_its_chat_form_is_the_same(provider, store, held, asked, carried_once):
    seed_history(store, held)

    prepared, _ = bx.RuntimeTurnAssembler(store).assemble(
        provider, OWNER, epoch_over(store), request(provider, asked, "Order 42."))

    sent = sent_messages(prepared)
    assert len(sent) == (2 if carried_once else 3) and sent[-1] == ("user", "Order 42.")


def assistant_call(text, call_id, arguments):
    call = bx.ProviderToolCall()
    call.id, call.name, call.kind, call.input = call_id, "lookup", bx.ProviderToolCallKind.ClientExecuted, arguments
    return bx.ProviderMessage(bx.ProviderRole.Assistant, [bx.Text(text), call])


# History of every kind a thread holds, and text that must be escaped on the wire.
VARIED_HISTORY = (
    message("Be brief.", bx.ProviderRole.System),
    message('Quotes " and \\ and a\nline break, \u00e9 \u2713 \U0001f600'),
    assistant_call("Let me look.", "c1", {"order": 42, "fields": ["state", None]}),
    bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("c1", '{"state": "late"}', False)]),
    parts(bx.ProviderRole.Assistant, "It is late", ", sorry."),
)


INSTRUCTION = message("Answer as the order desk.", bx.ProviderRole.System)  # sent ahead of the history


@pytest.mark.parametrize("family", ["openai.chat", "openai.responses"])
def test_each_turn_sends_its_history_as_a_plain_request_of_it_would(server, store, family):
    """A provider keeps the wire text of the history a turn sends and reuses it on later turns: the
    body stays what the same messages make as a plain request, as the history grows."""
    provider = governed.schema_provider(server.descriptor_source(family))
    seed_history(store, *VARIED_HISTORY)
    assembler, epoch = bx.RuntimeTurnAssembler(store), epoch_over(store)
    for turn in range(3):
        prepared, _ = assembler.assemble(provider, OWNER, epoch, request(provider, INSTRUCTION, f"Turn {turn}."))

        window = [record.message for record in governed.history(store)]
        plain = request(provider, INSTRUCTION, *window, f"Turn {turn}.")
        assert prepared.encoded_body == provider.prepare(plain).encoded_body
        seed_history(store, message(f"Turn {turn}."), message(f"Answer {turn}.", bx.ProviderRole.Assistant))


def test_artifacts_go_around_the_latest_user_message_by_placement_and_priority(provider, store):
    seed_history(store, "Hello", "Hi! How can I help?")
    after = artifact(content="Answer in English.", placement=bx.ContextPlacement.AfterLatestUser)
    low = artifact(content="The customer is Alice.", priority=1)
    high = artifact(content="Never promise refunds.", priority=5, kind=bx.ContextArtifactKind.HardConstraint)
    for each in (after, low, high):
        assert store.put_artifact(OWNER, each) == bx.ContextArtifactPutResult.Stored

    prepared, receipt = bx.RuntimeTurnAssembler(store).assemble(
        provider, OWNER, epoch_over(store, artifacts=[after, low, high]), request(provider, "Refund me."))

    assert sent_messages(prepared) == [
        ("user", "Hello"), ("assistant", "Hi! How can I help?"), ("system", "Never promise refunds."),
        ("system", "The customer is Alice."), ("user", "Refund me."), ("system", "Answer in English.")]
    assert receipt.artifact_ids == [high.id, low.id, after.id]


def test_the_window_starts_where_the_epoch_starts(provider, store):
    seed_history(store, "one", "two", "three", "four")
    summary = artifact(content="They talked about one and two.", source_feed_id=governed.FEED,
                       source_digest=store.snapshot_history(governed.feed(), 1, 2).digest,
                       covers_from_sequence=1, covers_through_sequence=2)
    store.put_artifact(OWNER, summary)

    prepared, receipt = bx.RuntimeTurnAssembler(store).assemble(
        provider, OWNER, epoch_over(store, from_sequence=3, artifacts=[summary]), request(provider, "five"))

    assert sent_messages(prepared) == [("user", "three"), ("assistant", "four"),
                                       ("system", "They talked about one and two."), ("user", "five")]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (3, 4)


def test_over_the_token_limit_the_oldest_history_is_left_out_first(provider, store):
    seed_history(store, *[f"message {n}: " + "words " * 60 for n in range(1, 7)])
    required = artifact(content="Always be polite.", kind=bx.ContextArtifactKind.HardConstraint)
    store.put_artifact(OWNER, required)
    epoch = epoch_over(store)
    requirements = bx.RuntimeContextRequirements()
    requirements.required_artifact_ids = [required.id]
    unlimited, _ = bx.RuntimeTurnAssembler(store, 0, requirements).assemble(
        provider, OWNER, epoch, request(provider, "And now?"))
    limit = bx.RuntimeTurnAssembler.estimate_input_tokens(unlimited) // 2

    prepared, receipt = bx.RuntimeTurnAssembler(store, limit, requirements).assemble(
        provider, OWNER, epoch, request(provider, "And now?"))

    assert receipt.estimated_input_tokens == bx.RuntimeTurnAssembler.estimate_input_tokens(prepared) <= limit
    assert receipt.mandatory_input_tokens <= receipt.estimated_input_tokens
    assert 1 < receipt.raw_from_sequence <= 6 and receipt.raw_through_sequence == 6
    assert sent_messages(prepared)[-2:] == [("system", "Always be polite."), ("user", "And now?")]
    assert receipt.artifact_ids == [required.id]


def test_a_turn_whose_mandatory_context_does_not_fit_is_blocked(provider, store, server):
    required = artifact(content="policy " * 400, kind=bx.ContextArtifactKind.HardConstraint, required=True)
    store.put_artifact(OWNER, required)

    with pytest.raises(bx.ContextBudgetBlocked, match="more than max_input_tokens 100"):
        bx.RuntimeTurnAssembler(store, [], 100).assemble(
            provider, OWNER, epoch_over(store, artifacts=[required]), request(provider, "Hi"))
    assert server.requests == []


@pytest.mark.parametrize("case, fragment", [
    ("history changed", "raw window is not the history"),
    ("history shortened", "covers history up to sequence"),
    ("missing artifact", "is not in the context store"),
    ("skill of another kind", "no RequiredSkill artifact"),
    ("no owner", "empty one names nobody"),
])
def test_assembly_refuses_context_that_is_not_there(provider, store, case, fragment):
    seed_history(store, "one")
    epoch, owner, requirements = epoch_over(store), OWNER, bx.RuntimeContextRequirements()
    if case == "history changed":
        seed_history(store, "two")
        epoch = epoch_over(store)
        store = bx.InMemoryContextStore()
        seed_history(store, "one", "another two")
    elif case == "history shortened":
        seed_history(store, "two")
        epoch = epoch_over(store)
        store = bx.InMemoryContextStore()
        seed_history(store, "one")
    elif case == "missing artifact":
        requirements.required_artifact_ids = [artifact().id]
    elif case == "skill of another kind":
        plain = artifact()
        store.put_artifact(OWNER, plain)
        requirements.required_skill_artifact_ids = [plain.id]
    else:
        owner = ""
    with pytest.raises(ValueError, match=fragment):
        bx.RuntimeTurnAssembler(store, 0, requirements).assemble(provider, owner, epoch, request(provider, "x"))


def test_the_assembler_keeps_its_store_alive(provider):
    store = bx.InMemoryContextStore()
    seed_history(store, "kept")
    gone = weakref.ref(store)
    assembler = bx.RuntimeTurnAssembler(store, max_input_tokens=10_000)
    epoch = epoch_over(store)
    del store
    gc.collect()

    assert gone() is not None
    prepared, _ = assembler.assemble(provider, OWNER, epoch, request(provider, "still there?"))
    assert sent_messages(prepared)[0] == ("user", "kept")
    del assembler
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("arguments", [
    (None,), ("store",), (bx.InMemoryContextStore(), [], -1), (bx.InMemoryContextStore(), [], 1.5),
    (bx.InMemoryContextStore(), 100, None),
], ids=["no store", "not a store", "negative limit", "float limit", "no requirements"])
def test_the_assembler_refuses_arguments_of_other_types(arguments):
    with pytest.raises(TypeError):
        bx.RuntimeTurnAssembler(*arguments)


def test_the_assembler_takes_a_limit_and_requirements(provider, store):
    skill = artifact(content="Cite the order number.", kind=bx.ContextArtifactKind.RequiredSkill)
    store.put_artifact(OWNER, skill)
    requirements = bx.RuntimeContextRequirements()
    requirements.required_skill_artifact_ids = [skill.id]

    _, receipt = bx.RuntimeTurnAssembler(store, 10_000, requirements).assemble(
        provider, OWNER, epoch_over(store), request(provider, "Status?"))

    assert receipt.required_skill_artifact_ids == [skill.id] == receipt.artifact_ids


@pytest.fixture
def assembled(provider, tmp_path):
    """(context store, receipt store, prepared request, assembly receipt) of one assembled turn."""
    context, receipts = governed.sqlite_stores(tmp_path)
    seed_history(context, "My order is late.")
    prepared, receipt = bx.RuntimeTurnAssembler(context).assemble(
        provider, OWNER, epoch_over(context), request(provider, "Order 42."))
    return context, receipts, prepared, receipt


def test_a_prepared_turn_is_sent_once_under_its_receipt(provider, server, tmp_path, assembled):
    _, receipts, prepared, assembly = assembled
    server.enqueue(ScriptedReply(text="It ships today."))
    controlled = bx.ControlledProvider(provider, receipts, governed.BINDING)

    outcome = controlled.dispatch_prepared("turn-1", assembly, prepared)

    assert outcome.text == "It ships today." and prepared.consumed
    [(receipt, settled)] = governed.journal(tmp_path)
    assert (receipt.dispatch_id, settled.state, receipts.state("turn-1")) == ("turn-1", State.Succeeded,
                                                                               State.Succeeded)
    for use in (lambda: controlled.dispatch_prepared("turn-2", assembly, prepared),
                lambda: bx.RuntimeTurnAssembler.estimate_input_tokens(prepared),
                lambda: bx.RuntimeTurnAssembler.normalized_request_digest(prepared)):
        with pytest.raises(RuntimeError, match="Prepared provider request has already been consumed"):
            use()
    assert len(server.requests) == 1


def test_a_dispatch_id_is_sent_once(provider, server, assembled):
    context, receipts, prepared, assembly = assembled
    controlled = bx.ControlledProvider(provider, receipts, governed.BINDING)
    controlled.dispatch_prepared("turn-1", assembly, prepared)
    again, _ = bx.RuntimeTurnAssembler(context).assemble(provider, OWNER, epoch_over(context),
                                                         request(provider, "Order 42."))

    with pytest.raises(RuntimeError, match="sent and settled before"):
        controlled.dispatch_prepared("turn-1", assembly, again)
    assert len(server.requests) == 1


def test_a_request_the_assembly_did_not_make_is_refused(provider, server, tmp_path, assembled):
    _, receipts, _, assembly = assembled
    controlled = bx.ControlledProvider(provider, receipts, governed.BINDING)

    with pytest.raises(ValueError, match="is not the one assembly receipt"):
        controlled.dispatch("turn-1", assembly, request(provider, "Something else entirely."))
    assert server.requests == [] and governed.journal(tmp_path) == []


def test_a_failed_call_is_settled_as_failed(provider, server, tmp_path, assembled):
    _, receipts, prepared, assembly = assembled
    server.enqueue(ScriptedReply(status=400, error_message="bad request"))

    with pytest.raises(bx.ProviderOutcomeError) as failed:
        bx.ControlledProvider(provider, receipts, governed.BINDING).dispatch_prepared("turn-1", assembly, prepared)

    assert failed.value.outcome.failure is not None
    [(_, settled)] = governed.journal(tmp_path)
    assert settled.state == State.Failed and "bad request" in settled.error


def test_dispatch_arguments_are_checked_before_anything_is_consumed(provider, assembled):
    _, receipts, prepared, _ = assembled
    controlled = bx.ControlledProvider(provider, receipts, governed.BINDING)
    with pytest.raises(TypeError):
        controlled.dispatch_prepared(dispatch_id="d", assembly=None, prepared=prepared)
    assert not prepared.consumed
    for arguments in [(None, receipts, "b"), (provider, None, "b")]:
        with pytest.raises(TypeError):
            bx.ControlledProvider(*arguments)
    with pytest.raises(ValueError, match="binding identity"):
        bx.ControlledProvider(provider, receipts, "")


def test_the_controlled_provider_keeps_a_python_store_alive(provider, server, assembled):
    _, _, prepared, assembly = assembled
    store = DictReceiptStore()
    gone = weakref.ref(store)
    controlled = bx.ControlledProvider(provider, store, governed.BINDING)
    del store
    gc.collect()

    controlled.dispatch_prepared("turn-1", assembly, prepared)

    assert list(gone().outcomes) == ["turn-1"]
    del controlled
    gc.collect()
    assert gone() is None
