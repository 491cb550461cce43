"""Hook definitions: the records Python fills, the checks HookDefinition.create makes, and the
canonical text that serialize_canonical writes and parse reads back, refusing anything else."""

import json

import pytest

import brindlax_engine as bx
from fixtures.hooks import data_equals, hook, hook_data, mapper, predicate

Kind = bx.HookPredicateKind
Field = bx.RuntimeEventField
TRUE = getattr(Kind, "True")


# -- records


def test_a_new_record_holds_the_defaults():
    data = bx.HookDefinitionData()
    assert (data.definition_id, data.target_id, data.priority) == ("", "", 0)
    assert (data.phase, data.delivery, data.failure_mode, data.idempotency) == (
        bx.HookPhase.MessageAdmitted, bx.HookDelivery.BlockingMandatory, bx.HookFailureMode.FailClosed,
        bx.HookIdempotency.Idempotent)
    assert data.effect == bx.ToolEffectClass.ReadOnly
    assert data.required_capabilities == set()
    assert data.predicate.kind == bx.HookPredicateKind(0) == TRUE
    assert (data.predicate.field, data.predicate.pointer, data.predicate.value, data.predicate.children) == (
        Field.Type, "", None, [])
    assert (data.input_mapper.kind, data.input_mapper.json_pointer, data.input_mapper.value_template,
            data.input_mapper.host_mapper_id) == (bx.HookInputMapperKind.JsonPointer, "", None, "")


def test_predicate_kind_zero_keeps_its_bare_name():
    assert bx.HookPredicateKind.__members__["True"] is TRUE
    assert TRUE.name == "True" and TRUE.value == 0


@pytest.mark.parametrize("value", [256, -1])
def test_enum_values_must_fit_eight_bits(value):
    with pytest.raises(TypeError):
        bx.HookPhase(value)


@pytest.mark.parametrize("field, value", [
    ("priority", -1),
    ("priority", 2**32),
    ("phase", 1),
    ("effect", bx.HookPhase.RunFailed),
    ("required_capabilities", ["a"]),
    ("required_capabilities", {"a", 1}),
    ("definition_id", 7),
    ("predicate", bx.HookInputMapper()),
])
def test_a_refused_write_leaves_the_field_as_it_was(field, value):
    data = hook_data("d")
    before = getattr(data, field)
    with pytest.raises(TypeError):
        setattr(data, field, value)
    assert getattr(data, field) == before


def test_fields_take_what_fits():
    data = bx.HookDefinitionData()
    data.priority = 2**32 - 1
    data.phase = bx.HookPhase.BeforeProviderRequest
    data.required_capabilities = frozenset({"b", "a"})
    data.target_id = b"bytes target"
    assert (data.priority, data.phase, data.required_capabilities, data.target_id) == (
        2**32 - 1, bx.HookPhase.BeforeProviderRequest, {"a", "b"}, "bytes target")


def test_nested_records_read_as_views_into_their_record():
    data = bx.HookDefinitionData()
    data.predicate.kind = Kind.Equals
    view = data.predicate
    del data
    assert view.kind == Kind.Equals  # the view keeps the record alive


def test_an_enum_read_from_a_field_follows_later_writes():
    made = bx.HookPredicate()
    kind = made.kind
    made.kind = Kind.All
    assert kind == Kind.All


def test_lists_and_values_read_as_copies():
    child, parent = bx.HookPredicate(), bx.HookPredicate()
    parent.children = [child]
    child.kind = Kind.Not
    parent.children[0].kind = Kind.Any
    assert parent.children[0].kind == TRUE
    parent.value = {"list": [1]}
    parent.value["list"].append(2)
    parent.value = {1: "int key"}
    assert parent.value == {"1": "int key"}


def test_children_refuse_anything_but_predicates():
    with pytest.raises(TypeError):
        bx.HookPredicate().children = [bx.HookInputMapper()]


# -- HookDefinition.create


def test_only_the_engine_makes_definitions():
    with pytest.raises(TypeError):
        bx.HookDefinition()
    with pytest.raises(TypeError):
        bx.HookDefinition.create(data=hook_data("d"))
    with pytest.raises(TypeError):
        bx.HookDefinition.create(None)


def test_create_copies_the_record():
    data = hook_data("d", priority=5)
    made = bx.HookDefinition.create(data)
    data.priority = 6
    assert made.data.priority == 5 and made.id == "d"


def test_data_reads_as_a_copy_that_cannot_change_the_definition():
    made = hook("d", priority=5)
    made.data.priority = 9
    made.data.predicate.kind = Kind.Any
    assert made.data.priority == 5 and made.data.predicate.kind == TRUE
    assert json.loads(made.serialize_canonical())["priority"] == 5


def refused(make, fragment):
    return pytest.param(make, fragment, id=fragment)


@pytest.mark.parametrize("make, fragment", [
    refused(lambda: hook_data(""), "needs a definition_id"),
    refused(lambda: hook_data("d", target=""), "needs a target_id"),
    refused(lambda: hook_data("d", phase=bx.HookPhase(9)), "phase 9 names no member"),
    refused(lambda: hook_data("d", effect=bx.ToolEffectClass(5)), "effect 5 names no member"),
    refused(lambda: hook_data("d", required_capabilities={""}), "empty capability"),
    refused(lambda: hook_data("d", predicate=predicate(Kind.All)), "All needs at least one child"),
    refused(lambda: hook_data("d", predicate=predicate(Kind.Not, children=[predicate(TRUE)] * 2)),
            "Not needs exactly one child"),
    refused(lambda: hook_data("d", predicate=predicate(TRUE, value=1)), "True takes no field"),
    refused(lambda: hook_data("d", predicate=predicate(Kind.Exists, children=[predicate(TRUE)])),
            "Exists takes no children"),
    refused(lambda: hook_data("d", predicate=predicate(Kind.Equals, Field.RunId, value=3)),
            "must be a string"),
    refused(lambda: hook_data("d", predicate=predicate(Kind.Exists, Field.Type, pointer="/a")),
            "only for the field DataPointer"),
    refused(lambda: hook_data("d", predicate=data_equals("a/b", 1)), "is not a JSON pointer"),
    refused(lambda: hook_data("d", predicate=predicate(Kind.Any, children=[data_equals("/~2", 1)])),
            "predicate.children[0].pointer"),
    refused(lambda: hook_data("d", input_mapper=mapper(bx.HookInputMapperKind.Template,
                                                      value_template={"x": "$nothing"})),
            "refers to nothing"),
    refused(lambda: hook_data("d", input_mapper=mapper(bx.HookInputMapperKind.Template,
                                                      json_pointer="/a")),
            "only for the kind JsonPointer"),
    refused(lambda: hook_data("d", input_mapper=mapper(bx.HookInputMapperKind.HostMapper)),
            "host_mapper_id is empty"),
    refused(lambda: hook_data("d", input_mapper=mapper(bx.HookInputMapperKind.Template,
                                                      value_template=float("nan"))),
            "no canonical text"),
    refused(lambda: hook_data(b"\xff"), "no canonical text"),
])
def test_create_refuses_a_record_that_does_not_hold_together(make, fragment):
    with pytest.raises(ValueError) as refusal:
        bx.HookDefinition.create(make())
    assert fragment in str(refusal.value)


def nested(depth):
    made = predicate(TRUE)
    for _ in range(depth - 1):
        made = predicate(Kind.Not, children=[made])
    return made


def test_predicates_nest_up_to_thirty_two_levels():
    hook("d", predicate=nested(32))
    with pytest.raises(ValueError, match="deeper than 32 levels"):
        hook("d", predicate=nested(33))


# -- canonical text


def every_shape():
    """Definitions that use every kind of predicate and input mapper."""
    tree = predicate(Kind.All, children=[
        predicate(Kind.Equals, Field.Type, value="tool.call"),
        predicate(Kind.Any, children=[data_equals("/tool/name", "weather"),
                                      predicate(Kind.Exists, Field.OwnerScope)]),
        predicate(Kind.Not, children=[data_equals("/a~1b/0", {"nested": [1, 2.5, None, True]})]),
    ])
    return {
        "defaults": hook_data("plain"),
        "predicate tree": hook_data("tree", bx.HookPhase.BeforeToolExecution, predicate=tree,
                                    priority=2**32 - 1, required_capabilities={"net", "audit"},
                                    delivery=bx.HookDelivery.DurableObservational,
                                    failure_mode=bx.HookFailureMode.Continue,
                                    idempotency=bx.HookIdempotency.NonIdempotent,
                                    effect=bx.ToolEffectClass.ExternalWrite),
        "template": hook_data("template", input_mapper=mapper(
            bx.HookInputMapperKind.Template,
            value_template={"run": "$run_id", "tool": "$data/tool/name", "cost": "$$5", "n": [1, "x"]})),
        "host mapper": hook_data("host", input_mapper=mapper(bx.HookInputMapperKind.HostMapper,
                                                            host_mapper_id="runtime_event")),
        "unicode": hook_data("d\u00e9j\u00e0 \u2603", target="\u76ee\u6807",
                             input_mapper=mapper(bx.HookInputMapperKind.JsonPointer, json_pointer="/x")),
    }


@pytest.mark.parametrize("data", every_shape().values(), ids=every_shape().keys())
def test_the_canonical_text_reads_back_as_the_same_definition(data):
    made = bx.HookDefinition.create(data)
    text = made.serialize_canonical()
    assert text == json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for form in (text, text.encode(), bytearray(text.encode())):
        again = bx.HookDefinition.parse(form)
        assert again.serialize_canonical() == text and again.id == made.id
    assert bx.HookDefinition.create(bx.HookDefinition.parse(text).data).serialize_canonical() == text


def test_the_canonical_text_names_members_and_keeps_only_what_a_kind_uses():
    document = json.loads(bx.HookDefinition.create(every_shape()["predicate tree"]).serialize_canonical())
    assert document["format"] == "brindlax.hook_definition.v1"
    assert (document["phase"], document["delivery"], document["effect"]) == (
        "BeforeToolExecution", "DurableObservational", "ExternalWrite")
    assert document["required_capabilities"] == ["audit", "net"]
    assert document["predicate"]["children"][0] == {"kind": "Equals", "field": "Type", "value": "tool.call"}
    assert document["input_mapper"] == {"kind": "JsonPointer", "json_pointer": ""}


def canonical(**changes):
    """The canonical text of a plain definition, its document changed by `changes` (None deletes)."""
    document = json.loads(hook("d").serialize_canonical())
    for key, value in changes.items():
        if value is None:
            del document[key]
        else:
            document[key] = value
    return json.dumps(document, sort_keys=True, separators=(",", ":"))


@pytest.mark.parametrize("text, fragment", [
    ("", "not valid JSON"),
    ("{", "not valid JSON"),
    ("[]", "definition must be a JSON object"),
    (canonical() + " ", "not in canonical form"),
    (canonical().replace(",", ", "), "not in canonical form"),
    ('{"target_id":"audit",' + canonical()[1:], "not in canonical form"),
    (canonical(extra=1), "unknown field 'extra'"),
    (canonical(phase=None), "has no field 'phase'"),
    (canonical(phase="Sometime"), "definition.phase is not a member: HookPhase has no member named 'Sometime'"),
    (canonical(priority=-1), "definition.priority must be"),
    (canonical(priority=2**32), "definition.priority must be"),
    (canonical(priority=1.5), "definition.priority must be"),
    (canonical(format="brindlax.hook_definition.v2"), "definition.format is not"),
    (canonical(required_capabilities="a"), "must be an array"),
    (canonical(predicate={"kind": "True", "children": []}), "unknown field 'children'"),
    (canonical(predicate={"kind": "Not", "children": [{"kind": "Maybe"}]}),
     "definition.predicate.children[0].kind is not a member"),
    (canonical(input_mapper={"kind": "HostMapper"}), "has no field 'host_mapper_id'"),
    (canonical(definition_id=""), "needs a definition_id"),
    (canonical().replace("audit", "au\x00dit"), "NUL byte"),
    (canonical()[:-1] + ',"a\\u0000":1}', "unknown field"),
])
def test_parse_refuses_every_text_but_a_canonical_definition(text, fragment):
    with pytest.raises(ValueError) as refusal:
        bx.HookDefinition.parse(text)
    assert fragment in str(refusal.value)


@pytest.mark.parametrize("argument", [None, 7, "\ud800", ["text"]])
def test_parse_takes_text_only(argument):
    with pytest.raises(TypeError):
        bx.HookDefinition.parse(argument)


def test_parse_refuses_bytes_that_are_not_utf8():
    with pytest.raises(ValueError):
        bx.HookDefinition.parse(canonical().replace("audit", "\xff").encode("latin-1"))
