import pytest

from brindlax_engine import _brindlax as bx

# Every field of every part class with its value after the no-argument constructor.
PART_DEFAULTS = {
    bx.Text: {"value": ""},
    bx.Refusal: {"text": "", "raw_code": ""},
    bx.ProviderToolCall: {
        "id": "", "name": "", "kind": bx.ProviderToolCallKind.ClientExecuted,
        "input": None, "wire_type": "", "wire_metadata": None,
    },
    bx.InvalidToolCall: {
        "id": "", "name": "", "kind": bx.ProviderToolCallKind.ClientExecuted, "raw_fragment": "",
        "reason": bx.InvalidToolCallReason.Other, "wire_type": "", "wire_metadata": None,
    },
    bx.Thinking: {"text": "", "signature": None},
    bx.RedactedThinking: {"data": ""},
    bx.ServerToolResult: {"tool_use_id": "", "wire_type": "", "content": None},
    bx.ProviderToolResult: {"tool_use_id": "", "content": "", "is_error": False, "host": None},
    bx.Reasoning: {"id": "", "summary": [], "encrypted_content": None, "status": None, "content": []},
    bx.Opaque: {"wire_type": "", "wire_metadata": None},
    bx.Thought: {"summary": [], "signature": None},
}

# A new value for every field of every part class.
PART_CHANGES = {
    bx.Text: {"value": "hello"},
    bx.Refusal: {"text": "no", "raw_code": "policy"},
    bx.ProviderToolCall: {
        "id": "call_1", "name": "search", "kind": bx.ProviderToolCallKind.ServerExecuted,
        "input": {"q": "weather"}, "wire_type": "function_call", "wire_metadata": {"index": 0},
    },
    bx.InvalidToolCall: {
        "id": "call_2", "name": "search", "kind": bx.ProviderToolCallKind.ApprovalRequest,
        "raw_fragment": '{"q": ', "reason": bx.InvalidToolCallReason.Truncated,
        "wire_type": "tool_use", "wire_metadata": ["raw"],
    },
    bx.Thinking: {"text": "let me see", "signature": "sig"},
    bx.RedactedThinking: {"data": "c2VjcmV0"},
    bx.ServerToolResult: {"tool_use_id": "srv_1", "wire_type": "web_search_tool_result", "content": {"hits": [1, 2]}},
    bx.ProviderToolResult: {"tool_use_id": "call_1", "content": "42", "is_error": True},
    bx.Reasoning: {
        "id": "rs_1", "summary": ["first"], "encrypted_content": "gAAA",
        "status": "completed", "content": ["step one", "step two"],
    },
    bx.Opaque: {"wire_type": "compaction", "wire_metadata": {"keep": True}},
    bx.Thought: {"summary": ["idea"], "signature": ""},
}
PART_NAMES = [cls.__name__ for cls in PART_DEFAULTS]


@pytest.mark.parametrize("cls, defaults", PART_DEFAULTS.items(), ids=PART_NAMES)
def test_new_part_reads_its_defaults(cls, defaults):
    part = cls()
    assert {field: getattr(part, field) for field in defaults} == defaults


@pytest.mark.parametrize("cls, changes", PART_CHANGES.items(), ids=PART_NAMES)
def test_every_field_can_be_changed(cls, changes):
    part = cls()
    for field, value in changes.items():
        setattr(part, field, value)
    assert {field: getattr(part, field) for field in changes} == changes


def test_parts_take_no_extra_attributes():
    with pytest.raises(AttributeError):
        bx.Text().colour = "red"


@pytest.mark.parametrize("make", [lambda: bx.Text("hi"), lambda: bx.Text(value="hi")])
def test_text_from_a_value(make):
    assert make().value == "hi"


def test_thinking_signature_is_absent_unless_given():
    assert bx.Thinking("plan").signature is None
    assert bx.Thinking("plan", "").signature == ""
    thinking = bx.Thinking(text="plan", signature="s")
    assert thinking.signature == "s"
    thinking.signature = None
    assert thinking.signature is None


def test_list_fields_are_copies():
    reasoning = bx.Reasoning()
    reasoning.summary.append("lost")
    assert reasoning.summary == []
    reasoning.summary = ("kept",)
    assert reasoning.summary == ["kept"]
    with pytest.raises(TypeError):
        reasoning.summary = "abc"


def test_enum_field_is_a_live_view_of_the_part():
    call = bx.ProviderToolCall()
    kind = call.kind
    call.kind = bx.ProviderToolCallKind.ApprovalRequest
    assert kind == bx.ProviderToolCallKind.ApprovalRequest
    del call
    assert kind == bx.ProviderToolCallKind.ApprovalRequest


@pytest.mark.parametrize(
    "part, field, wrong",
    [
        (bx.ProviderToolCall(), "kind", 1),
        (bx.InvalidToolCall(), "reason", 0),
        (bx.InvalidToolCall(), "kind", bx.InvalidToolCallReason.Truncated),
        (bx.Text(), "value", None),
        (bx.Refusal(), "text", 5),
        (bx.Thought(), "summary", [1]),
    ],
)
def test_wrong_types_are_refused_and_leave_the_field(part, field, wrong):
    before = getattr(part, field)
    with pytest.raises(TypeError):
        setattr(part, field, wrong)
    assert getattr(part, field) == before


def test_json_field_reads_a_new_value_each_time():
    call = bx.ProviderToolCall()
    call.input = {"a": [1, 2]}
    first, second = call.input, call.input
    assert first == second == {"a": [1, 2]}
    assert first is not second
    first["a"].append(3)
    assert call.input == {"a": [1, 2]}


def test_json_field_stores_a_str_as_a_json_string():
    call = bx.ProviderToolCall()
    call.input = '{"a": 1}'
    assert call.input == '{"a": 1}'
    call.input = None
    assert call.input is None


def test_str_fields_accept_bytes_and_decode_strictly():
    text = bx.Text()
    text.value = b"caf\xc3\xa9"
    assert text.value == "café"
    text.value = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        text.value
