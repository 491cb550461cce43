"""Assembly and transform receipts are checked against the epoch and the artifacts they name: a
transformation may reshape context, but never drop what is required."""

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr


@pytest.fixture
def context():
    rule = cr.artifact(kind=bx.ContextArtifactKind.HardConstraint, required=True, content={"rule": "cite sources"})
    old = cr.artifact(content={"summary": "turns 1-10"})
    new = cr.artifact(content={"summary": "turns 1-20"})
    skill = cr.artifact(kind=bx.ContextArtifactKind.RequiredSkill, producer_id="skills", content="calculator")
    epoch = cr.epoch(artifact_ids=[rule.id, old.id], raw_from_sequence=3, raw_through_sequence=8)
    return {"rule": rule, "old": old, "new": new, "skill": skill, "epoch": epoch}


def transform(context, inputs, outputs, **fields):
    data = cr.transform_data(context["epoch"], inputs, outputs, **fields)
    return bx.ContextTransformReceipt.create(data, context["epoch"], inputs, outputs)


def test_a_transform_that_keeps_required_context_is_valid(context):
    rule, old, new = context["rule"], context["old"], context["new"]
    receipt = transform(context, [rule, old], [rule, new])
    assert receipt.preserved_required_artifact_ids == [rule.id]
    assert bx.validate_context_transform_receipt(receipt, context["epoch"], [rule, old], (rule, new)) is None
    with pytest.raises(TypeError):
        bx.validate_context_transform_receipt(
            receipt=receipt, epoch=context["epoch"], inputs=[rule, old], outputs=[rule, new]
        )


@pytest.mark.parametrize(
    ("inputs", "outputs", "fields", "message"),
    [
        (["rule", "old"], ["new"], {}, "preserved_required_artifact_ids names .*, which is not among the outputs"),
        (["rule", "old"], ["rule", "new"], {"preserved_required_artifact_ids": []},
         "must name the required input artifact"),
        (["old"], ["new"], {"preserved_required_artifact_ids": ["old"]}, "which is no required input artifact"),
        (["rule", "new"], ["rule"], {}, "input_artifact_ids names .*, which is none of the epoch's artifacts"),
        (["rule", "old"], ["rule", "new"], {"transformer_identity": ""}, "transformer_identity must not be empty"),
        (["rule", "old"], ["rule", "new"], {"source_context_epoch_id": cr.digest("other")},
         "source_context_epoch_id must be the id of the given epoch"),
    ],
)
def test_transforms_that_lose_or_misname_context_are_refused(context, inputs, outputs, fields, message):
    named = {key: context[key] for key in ("rule", "old", "new")}
    fields = {key: [named[n].id for n in value] if isinstance(value, list) else value for key, value in fields.items()}
    with pytest.raises(ValueError, match=message):
        transform(context, [named[n] for n in inputs], [named[n] for n in outputs], **fields)


def test_validation_checks_a_receipt_against_the_artifacts_given_now(context):
    rule, old, new = context["rule"], context["old"], context["new"]
    receipt = transform(context, [rule, old], [rule, new])
    with pytest.raises(ValueError, match="output_artifact_ids must be the ids of the given artifacts"):
        bx.validate_context_transform_receipt(receipt, context["epoch"], [rule, old], [new])
    with pytest.raises(ValueError, match="source_context_epoch_id"):
        bx.validate_context_transform_receipt(receipt, cr.epoch(run_id="other"), [rule, old], [rule, new])


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"required_skill_artifact_ids": ["rule"]}, "which is no RequiredSkill artifact"),
        ({"required_skill_artifact_ids": ["old"]}, "which the turn did not carry"),
        ({"mandatory_input_tokens": 500}, "mandatory_input_tokens must not exceed estimated_input_tokens"),
        ({"raw_from_sequence": 2}, "raw_from_sequence must not come before the epoch's"),
        ({"raw_through_sequence": 1}, "raw_through_sequence must not come before raw_from_sequence - 1"),
        ({"message_window_digest": "window"}, "message_window_digest must be a digest"),
    ],
)
def test_assembly_receipts_must_agree_with_what_the_turn_carried(context, fields, message):
    carried = [context["rule"], context["skill"]]
    fields = {
        key: [context[n].id for n in value] if isinstance(value, list) else value for key, value in fields.items()
    }
    data = cr.assembly_data(context["epoch"], carried, **fields)
    with pytest.raises(ValueError, match=message):
        bx.ContextAssemblyReceipt.create(data, context["epoch"], carried)


def test_an_assembly_receipt_records_the_turn(context):
    carried = [context["rule"], context["skill"]]
    data = cr.assembly_data(context["epoch"], carried, required_skill_artifact_ids=[context["skill"].id])
    receipt = bx.ContextAssemblyReceipt.create(data, context["epoch"], carried)
    assert receipt.context_epoch_id == context["epoch"].id
    assert receipt.artifact_ids == [a.id for a in carried]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (3, 8)
    assert (receipt.estimated_input_tokens, receipt.mandatory_input_tokens) == (120, 20)
