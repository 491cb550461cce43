import re

import pytest

from brindlax_engine import _brindlax as bx

from .images import b64, png_bytes

# The twelve part kinds in the order a Python value is matched against them.
PART_KINDS = [
    bx.Text, bx.Refusal, bx.ProviderToolCall, bx.InvalidToolCall, bx.Thinking, bx.RedactedThinking,
    bx.ServerToolResult, bx.ProviderToolResult, bx.Reasoning, bx.Opaque, bx.ProviderImage, bx.Thought,
]


def make_part(cls):
    if cls is bx.ProviderImage:
        return bx.ProviderImage("image/png", b64(png_bytes()), bx.ProviderImageDetail.Low)
    return cls()


def test_new_message_is_an_empty_assistant_message():
    message = bx.ProviderMessage()
    assert (message.role, message.parts, message.id) == (bx.ProviderRole.Assistant, [], "")
    assert message.native is None and message.wire_output is None


def test_arguments_by_position_are_role_parts_id():
    message = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("hi")], "m1")
    assert (message.role, message.id) == (bx.ProviderRole.User, "m1")
    assert [part.value for part in message.parts] == ["hi"]


def test_parts_are_matched_in_the_part_order():
    union = re.search(r"parts: list\[Union\[(.*?)\]\]", bx.ProviderMessage.__init__.__doc__).group(1)
    assert union.split(", ") == [f"brindlax_engine._brindlax.{cls.__name__}" for cls in PART_KINDS]


def test_every_part_kind_reads_back_as_its_own_class_in_order():
    message = bx.ProviderMessage(parts=[make_part(cls) for cls in PART_KINDS])
    assert [type(part) for part in message.parts] == PART_KINDS
    image = message.parts[10]
    assert (image.mime, image.detail, image.data) == ("image/png", bx.ProviderImageDetail.Low, b64(png_bytes()))


def test_parts_carry_their_field_values():
    call = bx.ProviderToolCall()
    call.id, call.name, call.input = "call_1", "search", {"q": "rain"}
    host = bx.ToolResultHostMetadata()
    host.status = "failed"
    result = bx.ProviderToolResult("call_1", "wet", True)
    result.host = host
    call_copy, result_copy = bx.ProviderMessage(bx.ProviderRole.Tool, [call, result]).parts
    assert (call_copy.id, call_copy.name, call_copy.input) == ("call_1", "search", {"q": "rain"})
    assert (result_copy.content, result_copy.is_error, result_copy.host.status) == ("wet", True, "failed")


def test_parts_are_copied_in_and_out():
    original = bx.Text("a")
    message = bx.ProviderMessage(parts=[original])
    original.value = "b"
    assert message.parts[0].value == "a"

    message.parts.append(bx.Text("x"))
    message.parts[0].value = "changed"
    assert [part.value for part in message.parts] == ["a"]
    assert message.parts[0] is not message.parts[0]

    message.parts = message.parts + [bx.Text("x")]
    assert [part.value for part in message.parts] == ["a", "x"]


def test_tuple_and_subclass_parts_are_accepted():
    class Shout(bx.Text):
        pass

    message = bx.ProviderMessage(parts=(Shout("HI"), bx.Refusal()))
    assert type(message.parts[0]) is bx.Text
    assert message.parts[0].value == "HI"


@pytest.mark.parametrize(
    "arguments",
    [
        {"role": 2},
        {"parts": "hi"},
        {"parts": b"hi"},
        {"parts": [object()]},
        {"parts": [bx.Text(), "text"]},
        {"parts": (bx.Text() for _ in range(1))},
        {"parts": [bx.ProviderMessage()]},
        {"id": 5},
    ],
    ids=["int-role", "str-parts", "bytes-parts", "object-part", "one-bad-part", "generator", "message-part", "int-id"],
)
def test_wrong_arguments_are_refused(arguments):
    with pytest.raises(TypeError):
        bx.ProviderMessage(**arguments)


def test_failed_parts_assignment_leaves_the_parts():
    message = bx.ProviderMessage(parts=[bx.Text("kept")])
    with pytest.raises(TypeError):
        message.parts = [bx.Text("new"), 1]
    assert [part.value for part in message.parts] == ["kept"]


def test_role_is_a_live_view_and_id_is_text():
    message = bx.ProviderMessage()
    role = message.role
    message.role = bx.ProviderRole.User
    assert role == bx.ProviderRole.User
    message.id = b"m-\xc3\xa9"
    assert message.id == "m-é"
    with pytest.raises(TypeError):
        message.role = 2


@pytest.mark.parametrize("field", ["native", "wire_output"])
def test_engine_attached_fields_are_read_only(field):
    with pytest.raises(AttributeError):
        setattr(bx.ProviderMessage(), field, None)
