import pytest

from brindlax_engine import ChatMessage, ChatTool, GeneratedArtifact, Tool, ToolCall, ToolCallList


def test_chat_message_defaults():
    message = ChatMessage()
    strings = ("role", "content", "tool_call_id", "tool_name", "tool_status", "reasoning")
    assert [getattr(message, name) for name in strings] == [""] * len(strings)
    assert isinstance(message.tool_calls, ToolCallList) and len(message.tool_calls) == 0
    assert message.image_urls == [] and message.reasoning_details == []
    assert (message.tool_retryable, message.tool_effect_uncertain) == (False, False)


def test_keyword_constructor_copies_the_tool_calls():
    call = ToolCall(id="c1", name="f", arguments="{}")
    message = ChatMessage(role="user", content="hi", tool_calls=[call], tool_call_id="t", tool_name="n",
                          image_urls=("a", "b"))
    call.name = "changed"
    assert [(c.id, c.name, c.arguments) for c in message.tool_calls] == [("c1", "f", "{}")]
    assert (message.role, message.content, message.tool_call_id, message.tool_name) == ("user", "hi", "t", "n")
    assert message.image_urls == ["a", "b"]


def test_default_tool_calls_list_is_never_shared():
    first = ChatMessage(role="a")
    first.tool_calls.append(ToolCall(id="x"))
    assert len(ChatMessage(role="b").tool_calls) == 0


def test_tool_calls_is_a_live_view_that_keeps_the_message_alive():
    message = ChatMessage(role="assistant")
    appended = ToolCall(id="c2")
    message.tool_calls.append(appended)
    appended.id = "not stored"
    assert message.tool_calls[0].id == "c2"
    message.tool_calls[0].name = "lookup"
    assert message.tool_calls[0].name == "lookup"
    view = message.tool_calls
    del message
    assert view[0].id == "c2"


def test_assigning_tool_calls_copies_them():
    source = ChatMessage(tool_calls=[ToolCall(id="a")])
    target = ChatMessage()
    target.tool_calls = source.tool_calls
    source.tool_calls[0].id = "changed"
    assert target.tool_calls[0].id == "a"


def test_copied_members_do_not_write_through():
    message = ChatMessage(image_urls=["u"])
    message.image_urls.append("x")
    message.reasoning_details = {"k": 1}
    message.reasoning_details["k"] = 2
    assert message.image_urls == ["u"]
    assert message.reasoning_details == {"k": 1}
    assert message.reasoning_details is not message.reasoning_details


def test_json_member_stores_str_of_unknown_objects():
    message = ChatMessage()
    marker = object()
    message.reasoning_details = marker
    assert message.reasoning_details == str(marker)


@pytest.mark.parametrize(("value", "stored"), [(1, True), (0, False), (None, False), (2.5, True)])
def test_boolean_members_take_truth_values(value, stored):
    message = ChatMessage()
    message.tool_retryable = value
    assert message.tool_retryable is stored


def test_string_members_accept_bytes_and_refuse_other_types():
    call = ToolCall()
    call.name = b"raw"
    call.arguments = bytearray(b"{}")
    assert (call.name, call.arguments) == ("raw", "{}")
    with pytest.raises(TypeError):
        call.id = 5


def test_invalid_utf8_bytes_raise_on_read():
    call = ToolCall()
    call.name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        call.name
    call.name = "ok"
    assert call.name == "ok"


@pytest.mark.parametrize(
    "make",
    [
        lambda: ChatMessage(image_urls="abc"),
        lambda: ChatMessage(tool_calls=(ToolCall(),)),
        lambda: GeneratedArtifact(kind="image"),
        lambda: setattr(ChatMessage(), "tool_retryable", "yes"),
    ],
    ids=["str-as-image-urls", "tuple-as-tool-calls", "artifact-keywords", "str-as-bool"],
)
def test_wrong_argument_types_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_records_take_no_extra_attributes():
    with pytest.raises(AttributeError):
        ToolCall().extra = 1


def test_chat_tool_parameters_default_depends_on_the_constructor():
    assert ChatTool().parameters is None
    assert ChatTool(name="t").parameters == {}
    assert ChatTool(parameters={"type": "object"}).parameters == {"type": "object"}


def test_generated_artifact_defaults():
    artifact = GeneratedArtifact()
    assert [artifact.kind, artifact.mime_type, artifact.base64_data, artifact.url, artifact.file_id] == [""] * 5
    assert artifact.metadata == {}
    artifact.metadata = {"w": 640}
    assert artifact.metadata == {"w": 640}


def test_tool_cannot_be_constructed_from_python():
    with pytest.raises(TypeError, match=r"Tool: No constructor defined!$"):
        Tool()
    assert Tool.__doc__ == "Native callable tool; Python tools use the package Tool wrapper."
