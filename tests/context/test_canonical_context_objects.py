"""The canonical context objects: one canonical text each, ids and digests derived from it, and a
strict parse that re-derives them and refuses any text they do not match."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr

TESTS = Path(__file__).resolve().parents[1]


def every_object():
    """One object of each canonical class, with the extra arguments its parse takes. Made the
    same way in this process and in another one."""
    required = cr.artifact(required=True, kind=bx.ContextArtifactKind.HardConstraint, content={"rule": "no pii"})
    summary = cr.artifact(content={"summary": "they said hello", "n": [1, 2.5, None]})
    skill = cr.artifact(kind=bx.ContextArtifactKind.RequiredSkill, producer_id="skills", content="calc")
    epoch = cr.epoch(artifact_ids=[required.id, summary.id])
    assembly = bx.ContextAssemblyReceipt.create(
        cr.assembly_data(epoch, [required, skill], required_skill_artifact_ids=[skill.id]), epoch, [required, skill]
    )
    shorter = cr.artifact(content={"summary": "hello"})
    transform = bx.ContextTransformReceipt.create(
        cr.transform_data(epoch, [required, summary], [required, shorter]), epoch, [required, summary], [required, shorter]
    )
    record = cr.history_record(
        trust=bx.RuntimeTrustClass.ModelOutput,
        message=cr.message("héllo \u2603", role=bx.ProviderRole.Assistant),
        source_payload={"b": 1, "a": [True, None]},
        source_media_type="application/json",
    )
    receipt = cr.dispatch_receipt()
    return {
        "RuntimeHistoryRecord": (record, ()),
        "ContextArtifact": (summary, ()),
        "ContextEpoch": (epoch, ()),
        "ContextAssemblyReceipt": (assembly, (epoch, [required, skill])),
        "ContextTransformReceipt": (transform, (epoch, [required, summary], [required, shorter])),
        "ProviderDispatchReceipt": (receipt, ()),
        "ProviderDispatchOutcomeReceipt": (cr.outcome_receipt(receipt), ()),
    }


CLASSES = list(every_object())


@pytest.mark.parametrize("name", CLASSES)
def test_parse_of_the_canonical_text_gives_the_same_object(name):
    obj, extra = every_object()[name]
    text = obj.serialize_canonical()
    for form in (text, text.encode(), bytearray(text.encode())):
        again = getattr(bx, name).parse(form, *extra)
        assert again.id == obj.id
        assert again.serialize_canonical() == text
    assert obj.id.startswith("sha256:") and len(obj.id) == 71
    assert json.loads(text)["id"] == obj.id


@pytest.mark.parametrize("name", CLASSES)
def test_equal_records_get_equal_ids_and_texts(name):
    first, _ = every_object()[name]
    second, _ = every_object()[name]
    assert first is not second
    assert (first.id, first.serialize_canonical()) == (second.id, second.serialize_canonical())


def test_ids_are_the_same_in_another_process():
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]);"
        "import json; from context.test_canonical_context_objects import every_object;"
        "print(json.dumps({n: o.serialize_canonical() for n, (o, _) in every_object().items()}))"
    )
    done = subprocess.run([sys.executable, "-c", script, str(TESTS)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    here = {name: obj.serialize_canonical() for name, (obj, _) in every_object().items()}
    assert json.loads(done.stdout) == here


def test_the_text_is_sorted_compact_json():
    text = cr.artifact(content={"b": 1, "a": {"d": 0.5, "c": "\u00e9\n"}}).serialize_canonical()
    assert text == json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert '"content":{"a":{"c":"\u00e9\\n","d":0.5},"b":1}' in text


def test_create_copies_the_record():
    data = cr.artifact_data()
    first = bx.ContextArtifact.create(data)
    data.content = "changed"
    assert first.content == {"summary": "hi"} and bx.ContextArtifact.create(data).id != first.id


def test_reads_are_new_objects():
    record = cr.history_record()
    first = record.message
    first.parts = []
    assert [part.value for part in record.message.parts] == ["hello"]
    artifact = cr.artifact()
    artifact.content["summary"] = "changed"
    assert artifact.content == {"summary": "hi"}


def tampered(text, change):
    value = json.loads(text)
    change(value)
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def set_field(name, new):
    return lambda value: value.__setitem__(name, new)


TAMPERING = [
    ("ContextArtifact", lambda t: tampered(t, set_field("priority", 7)), "stored id .* does not match"),
    ("ContextArtifact", lambda t: tampered(t, set_field("content", {"summary": "bye"})), "content does not match"),
    ("ContextArtifact", lambda t: tampered(t, set_field("id", cr.digest("other"))), "stored id .* does not match"),
    ("RuntimeHistoryRecord", lambda t: tampered(t, lambda v: v["message"]["parts"][0].update(value="bye")),
     "message does not match"),
    ("RuntimeHistoryRecord", lambda t: tampered(t, set_field("trust", "HostPolicy")), "stored id .* does not match"),
    ("ProviderDispatchReceipt", lambda t: tampered(t, set_field("model", "other")), "stored id .* does not match"),
    ("ProviderDispatchOutcomeReceipt", lambda t: tampered(t, set_field("extra", 1)), "unknown field 'extra'"),
    ("ContextEpoch", lambda t: tampered(t, lambda v: v.pop("feed_id")), "has no field 'feed_id'"),
    ("ContextEpoch", lambda t: tampered(t, set_field("sequence", "1")), "text.sequence must be an unsigned integer"),
    ("ContextEpoch", lambda t: tampered(t, set_field("version", 2)), "version"),
    ("ContextEpoch", lambda t: t.replace(",", ", ", 1), "not in canonical form"),
    ("ContextEpoch", lambda t: " " + t, "not in canonical form"),
    ("ContextEpoch", lambda t: t[:-1], "not valid JSON"),
    ("ContextEpoch", lambda t: "[]", "must be a JSON object, not array"),
    ("ContextEpoch", lambda t: cr.artifact().serialize_canonical(), "holds a 'context_artifact' record"),
]


@pytest.mark.parametrize(("name", "tamper", "message"), TAMPERING)
def test_tampered_texts_are_refused(name, tamper, message):
    obj, extra = every_object()[name]
    with pytest.raises(ValueError, match=message):
        getattr(bx, name).parse(tamper(obj.serialize_canonical()), *extra)


def test_a_receipt_is_read_back_only_with_its_own_epoch_and_artifacts():
    assembly, (epoch, artifacts) = every_object()["ContextAssemblyReceipt"]
    other_epoch = cr.epoch(run_id="run-2")
    with pytest.raises(ValueError, match="context_epoch_id must be the id of the given epoch"):
        bx.ContextAssemblyReceipt.parse(assembly.serialize_canonical(), other_epoch, artifacts)
    with pytest.raises(ValueError, match="artifact_ids must be the ids of the given artifacts"):
        bx.ContextAssemblyReceipt.parse(assembly.serialize_canonical(), epoch, list(reversed(artifacts)))


INVALID = [
    (cr.history_record, {"feed_id": ""}, "feed_id must not be empty"),
    (cr.history_record, {"sequence": 0}, "sequence must be at least 1"),
    (cr.history_record, {"message_id": ""}, "message_id must not be empty"),
    (cr.history_record, {"predecessor_id": "m0"}, "predecessor_id must be a digest"),
    (cr.history_record, {"trust": bx.RuntimeTrustClass(9)}, "RuntimeTrustClass has no member 9"),
    (cr.history_record, {"source_payload": {"a": 1}}, "source_media_type must be given exactly when"),
    (cr.history_record, {"source_media_type": "text/plain"}, "source_media_type must be given exactly when"),
    (cr.history_record, {"message": bx.ProviderMessage(role=bx.ProviderRole(7))}, "ProviderRole has no member 7"),
    (cr.history_record, {"source_payload": float("nan"), "source_media_type": "x"}, "NaN"),
    (cr.artifact, {"producer_id": ""}, "producer_id must not be empty"),
    (cr.artifact, {"media_type": ""}, "media_type must not be empty"),
    (cr.artifact, {"content": float("inf")}, "content .*infinity"),
    (cr.artifact, {"kind": bx.ContextArtifactKind.RawHistory}, "source_feed_id must name the feed of raw history"),
    (cr.artifact, {"source_digest": cr.digest("x")}, "source_feed_id must name the feed"),
    (cr.artifact, {"source_feed_id": "chat", "source_digest": "abc", "covers_from_sequence": 1,
                   "covers_through_sequence": 1}, "source_digest must be a digest"),
    (cr.artifact, {"source_feed_id": "chat", "source_digest": cr.digest("x"), "covers_from_sequence": 3,
                   "covers_through_sequence": 2}, "covers_through_sequence must not come before"),
    (cr.artifact, {"placement": bx.ContextPlacement(5)}, "ContextPlacement has no member 5"),
    (cr.epoch, {"run_id": ""}, "run_id must not be empty"),
    (cr.epoch, {"sequence": 2}, "predecessor_id must name the epoch before"),
    (cr.epoch, {"predecessor_id": cr.digest("e0")}, "predecessor_id must be absent for the first epoch"),
    (cr.epoch, {"raw_from_sequence": 0}, "raw_from_sequence must be at least 1"),
    (cr.epoch, {"raw_from_sequence": 4, "raw_through_sequence": 2}, "raw_through_sequence must not come before"),
    (cr.epoch, {"raw_window_digest": ""}, "raw_window_digest must be a digest"),
    (cr.epoch, {"artifact_ids": [cr.digest("a"), cr.digest("a")]}, "names sha256:.* twice"),
    (cr.dispatch_receipt, {"provider_binding_identity": ""}, "provider_binding_identity must not be empty"),
    (cr.dispatch_receipt, {"assembly_receipt_id": "a1"}, "assembly_receipt_id must be a digest"),
]


@pytest.mark.parametrize(("make", "fields", "message"), INVALID)
def test_create_refuses_invalid_fields(make, fields, message):
    with pytest.raises(ValueError, match=message):
        make(**fields)


@pytest.mark.parametrize(
    ("state", "fields", "message"),
    [
        (bx.ProviderDispatchState.Succeeded, {"response_digest": ""}, "response_digest must be a digest"),
        (bx.ProviderDispatchState.Succeeded, {"error": "boom"}, "error must be empty for a success"),
        (bx.ProviderDispatchState.Failed, {"error": ""}, "error must not be empty"),
        (bx.ProviderDispatchState.AdmittedPending, {}, "state must be Succeeded, Failed or ReconciliationRequired"),
        (bx.ProviderDispatchState(8), {}, "ProviderDispatchState has no member 8"),
    ],
)
def test_outcomes_settle_only_in_an_end_state(state, fields, message):
    with pytest.raises(ValueError, match=message):
        cr.outcome_receipt(cr.dispatch_receipt(), state=state, **fields)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((None,), {}),
        ((), {"text": "{}"}),
    ],
)
def test_create_and_parse_take_their_arguments_by_position(args, kwargs):
    with pytest.raises(TypeError):
        bx.ContextEpoch.parse(*args, **kwargs)
    with pytest.raises(TypeError):
        bx.RuntimeHistoryRecord.create(*args, **kwargs)


def test_receipt_lists_refuse_what_is_no_artifact():
    epoch = cr.epoch()
    for artifacts in ("abc", [None], [epoch]):
        with pytest.raises(TypeError):
            bx.ContextAssemblyReceipt.create(cr.assembly_data(epoch, []), epoch, artifacts)
    with pytest.raises(TypeError):
        bx.ContextAssemblyReceipt.create(cr.assembly_data(epoch, []), None, [])
    receipt = bx.ContextAssemblyReceipt.create(cr.assembly_data(epoch, []), epoch, ())
    assert receipt.artifact_ids == []


def test_history_record_parse_names_its_text_argument():
    record = cr.history_record()
    assert bx.RuntimeHistoryRecord.parse(stored_bytes=record.serialize_canonical()).id == record.id


def every_part():
    call = bx.ProviderToolCall()
    call.id, call.name, call.kind, call.wire_type = "c1", "lookup", bx.ProviderToolCallKind.ServerExecuted, "fn"
    call.input = {"z": 1, "a": [1, {"y": None}]}
    call.wire_metadata = {"m": 2, "b": 1}
    invalid = bx.InvalidToolCall()
    invalid.id, invalid.name, invalid.raw_fragment = "c2", "broken", '{"a":'
    invalid.reason, invalid.wire_type = bx.InvalidToolCallReason.Truncated, "fn"
    refusal = bx.Refusal()
    refusal.text, refusal.raw_code = "no", "policy"
    redacted = bx.RedactedThinking()
    redacted.data = "opaque-bytes"
    server = bx.ServerToolResult()
    server.tool_use_id, server.wire_type, server.content = "c1", "web_search_result", {"hits": [3, 1]}
    host = bx.ToolResultHostMetadata()
    host.name, host.status, host.retryable, host.effect_uncertain = "lookup", "ok", True, True
    result = bx.ProviderToolResult("c1", "42", True)
    result.host = host
    reasoning = bx.Reasoning()
    reasoning.id, reasoning.summary, reasoning.encrypted_content = "r1", ["first", "second"], "enc"
    reasoning.status, reasoning.content = None, ["thought"]
    opaque = bx.Opaque()
    opaque.wire_type, opaque.wire_metadata = "mystery", {"k": "v"}
    thought = bx.Thought()
    thought.summary, thought.signature = ["s"], "sig"
    png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
    image = bx.ProviderImage("image/png", png, bx.ProviderImageDetail.High)
    return [bx.Text("hi"), refusal, call, invalid, bx.Thinking("hmm", "sig"), redacted, server, result,
            reasoning, opaque, image, thought]


def describe(value):
    """Every readable field of a message part, recursively, in a comparable form."""
    if isinstance(value, (str, int, float, bool, type(None))):
        return value
    if isinstance(value, (list, tuple)):
        return [describe(item) for item in value]
    if isinstance(value, dict):
        return json.dumps(value)  # keeps member order
    if hasattr(value, "__members__") or type(value).__name__ in {"ProviderRole"}:
        return repr(value)
    fields = [name for name in dir(value) if not name.startswith("_")]
    return {type(value).__name__: {name: describe(getattr(value, name)) for name in fields}}


def test_a_message_with_every_part_kind_and_its_native_payload_survives(engine_made):
    message = bx.ProviderMessage(role=bx.ProviderRole.Assistant, parts=every_part(), id="msg-1")
    message = engine_made.with_native_payload(
        message, "gpt-x", '[{"type":"message","z":1,"a":2}]', '{"zeta":1,"alpha":{"y":2,"b":3}}'
    )
    record = cr.history_record(message=message)
    again = bx.RuntimeHistoryRecord.parse(record.serialize_canonical())
    assert describe(again.message.parts) == describe(message.parts)
    assert json.dumps(again.message.wire_output) == '{"zeta": 1, "alpha": {"y": 2, "b": 3}}'
    assert again.message.native.complete
    text = again.serialize_canonical()
    assert text == record.serialize_canonical()
    payload = json.loads(text)["message"]["native"]
    assert re.fullmatch("[0-9a-f]{64}", payload.pop("parts_digest"))
    assert payload == {"family": "openai.responses", "model": "gpt-x", "replay_eligible": True, "complete": True,
                       "items": '[{"type":"message","z":1,"a":2}]'}
    assert engine_made.replays_natively(message) and engine_made.replays_natively(again.message)


def nested_list(levels):
    value = "core"
    for _ in range(levels):
        value = [value]
    return value


def test_every_record_create_makes_reads_back_however_deep():
    deepest = cr.artifact(content=nested_list(255))  # with the record's own object: 256 levels
    assert bx.ContextArtifact.parse(deepest.serialize_canonical()).id == deepest.id
    with pytest.raises(ValueError, match="nest deeper than 256 levels"):
        cr.artifact(content=nested_list(256))
    with pytest.raises(ValueError, match="nest deeper than 256 levels"):
        cr.history_record(source_payload=nested_list(900), source_media_type="application/json")
