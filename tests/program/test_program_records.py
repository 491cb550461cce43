"""Program records read back from their canonical text, and refused once edited."""

import json

import pytest

import brindlax_engine as bx
from fixtures.program_records import canonical, reseal


@pytest.fixture
def records(engine_made):
    """One record of each class, by name."""
    failure = engine_made.program_failure(witness={"line": 3})
    return {
        "source": bx.ProgramSource.from_javascript("triage.js", "const g = program.graph('main');"),
        "bundle": engine_made.program_bundle(),
        "version": engine_made.program_version(),
        "activation": engine_made.program_activation(),
        "completed result": engine_made.program_result(output={"answer": 42}, authority=True),
        "interrupted result": engine_made.program_result(
            status=bx.ProgramTerminalStatus.Interrupted, interrupt=True, expires_at_unix_ms=1_700_000
        ),
        "failed result": engine_made.program_result(
            status=bx.ProgramTerminalStatus.Failed, failure=failure
        ),
    }


PARSERS = {
    "source": bx.ProgramSource.parse,
    "bundle": bx.ProgramBundle.parse,
    "version": bx.ProgramVersion.parse,
    "activation": bx.ProgramActivation.parse,
    "completed result": bx.ProgramResult.parse,
    "interrupted result": bx.ProgramResult.parse,
    "failed result": bx.ProgramResult.parse,
}


def identity(record):
    return record.source_hash if isinstance(record, bx.ProgramSource) else record.id


def edit(record, change):
    value = json.loads(record.serialize_canonical())
    change(value)
    return canonical(value)


@pytest.mark.parametrize("name", PARSERS)
def test_canonical_text_reads_back_as_the_same_record(records, name):
    record = records[name]
    text = record.serialize_canonical()
    parsed = PARSERS[name](text)
    assert type(parsed) is type(record)
    assert identity(parsed) == identity(record)
    assert parsed.serialize_canonical() == text
    assert PARSERS[name](text.encode()).serialize_canonical() == text  # bytes read the same


# One edit of a field each record's seal covers; the edited text keeps its old id.
EDITS = {
    "source": lambda value: value["document"].update(text="fetch('https://example.org')"),
    "bundle": lambda value: value["compiler"].update(build_id="someone-else/v9"),
    "version": lambda value: value.update(ownership_scope="team-b"),
    "activation": lambda value: value.update(generation=4),
    "completed result": lambda value: value.update(output={"answer": 43}),
    "interrupted result": lambda value: value["interrupt"]["pending_input"].update(
        state="consumed"
    ),
    "failed result": lambda value: value["failure"].update(attempts=1),
}


@pytest.mark.parametrize("name", PARSERS)
def test_an_edited_text_is_refused(records, name):
    tampered = edit(records[name], EDITS[name])
    with pytest.raises(ValueError, match="changed after it was written"):
        PARSERS[name](tampered)


def test_a_resealed_bundle_still_refuses_an_edited_core_definition(records):
    value = json.loads(records["bundle"].serialize_canonical())
    value["sealed_core_definitions"][0]["definition"]["nodes"]["a"]["type"] = "shell"
    with pytest.raises(ValueError, match="does not match its definition_hash"):
        bx.ProgramBundle.parse(reseal(value))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda text: text.replace(",", ", ", 1), "canonical form"),
        (lambda text: text[:-1], "not valid JSON"),
        (lambda text: "[]", "not a JSON object"),
    ],
    ids=["whitespace", "truncated", "not an object"],
)
@pytest.mark.parametrize("name", ["version", "completed result", "source"])
def test_text_that_is_not_a_canonical_record_is_refused(records, name, change, message):
    with pytest.raises(ValueError, match=message):
        PARSERS[name](change(records[name].serialize_canonical()))


@pytest.mark.parametrize(
    "text_of, parse",
    [("version", bx.ProgramActivation.parse), ("activation", bx.ProgramVersion.parse),
     ("bundle", bx.ProgramResult.parse), ("completed result", bx.ProgramBundle.parse)],
)
def test_a_record_of_another_class_is_refused(records, text_of, parse):
    with pytest.raises(ValueError, match="is not a brindlax.program"):
        parse(records[text_of].serialize_canonical())


def test_a_resealed_record_with_an_unknown_field_is_refused(records):
    value = json.loads(records["version"].serialize_canonical())
    value["admitted_by"] = "mallory"
    with pytest.raises(ValueError, match="unknown field 'admitted_by'"):
        bx.ProgramVersion.parse(reseal(value))


@pytest.mark.parametrize(
    "cls", [bx.ProgramSource, bx.ProgramBundle, bx.ProgramVersion, bx.ProgramActivation,
            bx.ProgramResult],
    ids=lambda cls: cls.__name__,
)
def test_parse_takes_its_text_by_position_only(cls):
    with pytest.raises(TypeError):
        cls.parse(text="{}")


def test_version_and_activation_expose_their_fields(records):
    version, activation = records["version"], records["activation"]
    assert (version.bundle_id, version.owner_scope) == ("sha256:bundle", "team-a")
    assert version.execution_guarantee == bx.ExecutionGuarantee.Recorded
    assert version.id.startswith("sha256:") and len(version.id) == 71
    assert (activation.owner_scope, activation.active_version_id, activation.generation) == (
        "team-a",
        "sha256:version",
        3,
    )
    assert activation.policy_snapshot_hash.startswith("sha256:")


def test_same_fields_give_the_same_id(engine_made):
    assert engine_made.program_version().id == engine_made.program_version().id
    assert engine_made.program_version().id != engine_made.program_version(scope="team-b").id


def test_bundle_lists_are_new_dicts_of_fixed_keys(records):
    bundle = records["bundle"]
    [core] = bundle.sealed_core_definitions
    assert list(core) == ["name", "definition_hash", "definition"]
    assert core["name"] == "main" and core["definition"]["nodes"] == {"a": {"type": "echo"}}
    [diagnostic] = bundle.diagnostics
    assert list(diagnostic) == ["code", "message", "witness"]
    core["definition"]["nodes"].clear()
    diagnostic["witness"].clear()
    assert bundle.sealed_core_definitions[0]["definition"]["nodes"] == {"a": {"type": "echo"}}
    assert bundle.diagnostics[0]["witness"] == {"column": 1, "line": 3, "value": "b"}
    assert bundle.execution_guarantee == bx.ExecutionGuarantee.Recorded
    assert bundle.source_kind == bx.ProgramSourceKind.JavaScript


def test_no_record_but_the_budget_can_be_constructed():
    for cls in (bx.ProgramSource, bx.ProgramBundle, bx.ProgramVersion, bx.ProgramActivation,
                bx.ProgramResult, bx.ProgramFailure, bx.ProgramInterrupt, bx.ProgramUsage,
                bx.ProgramPendingInput, bx.ProgramRegistrySnapshot):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
