"""The Data records Python fills in: their defaults, what their fields accept, and which reads are
copies and which are views into the record."""

import pytest

import brindlax_engine as bx

DEFAULTS = [
    (
        bx.RuntimeHistoryRecordData,
        {"feed_id": "", "sequence": 0, "message_id": "", "trust": bx.RuntimeTrustClass.UntrustedInput,
         "source_payload": None, "source_media_type": None, "predecessor_id": None},
    ),
    (
        bx.ContextArtifactData,
        {"kind": bx.ContextArtifactKind.DerivedContext, "placement": bx.ContextPlacement.BeforeLatestUser,
         "priority": 0, "required": False, "content": None, "covers_from_sequence": 0},
    ),
    (
        bx.ContextEpochData,
        {"guarantee_profile": bx.RuntimeGuaranteeProfile.Recorded, "predecessor_id": None, "artifact_ids": []},
    ),
    (
        bx.ProviderDispatchOutcomeReceiptData,
        {"state": bx.ProviderDispatchState.ReconciliationRequired, "error": ""},
    ),
    (bx.ContextAssemblyReceiptData, {"artifact_ids": [], "estimated_input_tokens": 0}),
    (bx.ContextTransformReceiptData, {"preserved_required_artifact_ids": []}),
    (bx.ProviderDispatchReceiptData, {"model": ""}),
    (bx.RuntimeContextRequirements, {"required_artifact_ids": [], "required_skill_artifact_ids": []}),
    (bx.ContextStoreFeed, {"owner_id": "", "feed_id": ""}),
    (bx.ContextStoreHead, {"sequence": 0, "record_id": None}),
    (bx.ContextHistoryRange, {"from_sequence": 0, "digest": "", "artifact_uri": ""}),
]


@pytest.mark.parametrize(("cls", "defaults"), DEFAULTS, ids=lambda value: getattr(value, "__name__", ""))
def test_new_records_hold_their_defaults(cls, defaults):
    record = cls()
    for name, value in defaults.items():
        assert getattr(record, name) == value, name


def test_a_new_history_record_holds_an_empty_assistant_message():
    message = bx.RuntimeHistoryRecordData().message
    assert (message.role, message.id, message.parts) == (bx.ProviderRole.Assistant, "", [])


def test_feed_takes_owner_then_feed_by_position_or_keyword():
    assert (bx.ContextStoreFeed("o", "f").owner_id, bx.ContextStoreFeed("o", "f").feed_id) == ("o", "f")
    assert bx.ContextStoreFeed(feed_id="f", owner_id="o").owner_id == "o"
    with pytest.raises(TypeError):
        bx.ContextStoreFeed("o")


@pytest.mark.parametrize(
    ("cls", "field", "value"),
    [
        (bx.RuntimeHistoryRecordData, "sequence", -1),
        (bx.RuntimeHistoryRecordData, "sequence", 2**64),
        (bx.RuntimeHistoryRecordData, "sequence", 1.0),
        (bx.ContextHistoryRange, "from_sequence", -1),
        (bx.ContextArtifactData, "priority", 2**31),
        (bx.RuntimeHistoryRecordData, "trust", 3),
        (bx.RuntimeHistoryRecordData, "trust", None),
        (bx.ContextArtifactData, "required", "yes"),
        (bx.ContextEpochData, "artifact_ids", "abc"),
    ],
)
def test_fields_refuse_values_outside_their_type(cls, field, value):
    record = cls()
    before = getattr(record, field)
    with pytest.raises(TypeError):
        setattr(record, field, value)
    assert getattr(record, field) == before


def test_fields_take_their_whole_range_and_texts_as_bytes():
    data = bx.RuntimeHistoryRecordData()
    data.sequence = 2**64 - 1
    data.feed_id = bytearray(b"feed")
    data.trust = bx.RuntimeTrustClass(3)
    artifact = bx.ContextArtifactData()
    artifact.priority = -5
    artifact.required = None
    assert (data.sequence, data.feed_id, data.trust) == (2**64 - 1, "feed", bx.RuntimeTrustClass.Developer)
    assert (artifact.priority, artifact.required) == (-5, False)
    data.feed_id = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        data.feed_id


def test_lists_and_json_fields_read_as_new_objects():
    epoch = bx.ContextEpochData()
    epoch.artifact_ids = ("a", "b")
    epoch.artifact_ids.append("c")
    assert epoch.artifact_ids == ["a", "b"]
    artifact = bx.ContextArtifactData()
    artifact.content = {"x": [1]}
    artifact.content["x"].append(2)
    assert artifact.content == {"x": [1]}
    record = bx.RuntimeHistoryRecordData()
    record.source_payload = {"x": 1}
    assert record.source_payload == {"x": 1} and record.source_payload is not record.source_payload
    record.source_payload = None
    assert record.source_payload is None


def test_enum_and_message_fields_read_as_views_of_the_record():
    artifact = bx.ContextArtifactData()
    kind = artifact.kind
    artifact.kind = bx.ContextArtifactKind.RawHistory
    assert kind == bx.ContextArtifactKind.RawHistory
    record = bx.RuntimeHistoryRecordData()
    first, second = record.message, record.message
    first.id = "changed"
    assert second.id == "changed" and record.message.id == "changed"
