"""provider_messages_write: a write of native provider messages to the "messages" channel, carrying
their portable projection as its value and the native messages themselves beside it."""

import gc

import pytest

import brindlax_engine as bx

MODE = bx.ChannelWrite.Mode


def text_message(text, role=bx.ProviderRole.Assistant):
    return bx.ProviderMessage(role, [bx.Text(text)])


def client_call(arguments, id="call_1", name="search"):
    part = bx.ProviderToolCall()
    part.id, part.name, part.kind, part.input = id, name, bx.ProviderToolCallKind.ClientExecuted, arguments
    return part


def tool_result(content, host=None, is_error=False):
    result = bx.ProviderToolResult("call_1", content, is_error)
    if host is not None:
        metadata = bx.ToolResultHostMetadata()
        metadata.name, metadata.status, metadata.retryable, metadata.effect_uncertain = host
        result.host = metadata
    return bx.ProviderMessage(bx.ProviderRole.Tool, [result])


def texts(messages):
    return [[part.value for part in message.parts] for message in messages]


def test_an_empty_list_gives_an_empty_messages_write(engine_made):
    write = bx.provider_messages_write([])
    assert (write.channel, write.mode, write.value) == ("messages", MODE.REDUCE, [])
    assert engine_made.native_messages(write) == []


# Native message -> the JSON object its projection encodes to; keys appear only when they say something.
ENCODED = [
    ("user text", text_message("hi", bx.ProviderRole.User), {"role": "user", "content": "hi"}),
    ("empty assistant", bx.ProviderMessage(), {"role": "assistant", "content": ""}),
    ("client tool call", bx.ProviderMessage(parts=[client_call({"q": "rain"})]),
     {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "name": "search", "arguments": '{"q":"rain"}'}]}),
    ("successful tool result", tool_result("42"),
     {"role": "tool", "content": "42", "tool_call_id": "call_1", "tool_status": "succeeded"}),
    ("tool result with host metadata", tool_result("42", host=("calc", "done", True, True)),
     {"role": "tool", "content": "42", "tool_call_id": "call_1", "tool_name": "calc", "tool_status": "done",
      "tool_retryable": True, "tool_effect_uncertain": True}),
    ("tool result with false flags", tool_result("x", host=("calc", "", False, False), is_error=True),
     {"role": "tool", "content": "x", "tool_call_id": "call_1", "tool_name": "calc", "tool_status": "failed"}),
    ("thinking", bx.ProviderMessage(parts=[bx.Thinking("hmm", "sig"), bx.Text("ok")]),
     {"role": "assistant", "content": "ok", "reasoning": "hmm"}),
]


@pytest.mark.parametrize("message, encoded", [case[1:] for case in ENCODED], ids=[case[0] for case in ENCODED])
def test_each_message_encodes_its_projection(message, encoded):
    assert bx.provider_messages_write([message]).value == [encoded]


def test_a_list_keeps_its_order_and_its_native_messages(engine_made):
    messages = [text_message("question", bx.ProviderRole.User), bx.ProviderMessage(parts=[bx.Thinking("t", "sig")])]
    write = bx.provider_messages_write(messages)
    assert [m["role"] for m in write.value] == ["user", "assistant"]
    kept = engine_made.native_messages(write)
    assert texts(kept[:1]) == [["question"]]
    assert (kept[1].parts[0].text, kept[1].parts[0].signature) == ("t", "sig")


def test_the_write_keeps_copies_of_the_messages(engine_made):
    message = text_message("before")
    write = bx.provider_messages_write([message])
    message.parts = [bx.Text("after")]
    assert texts(engine_made.native_messages(write)) == [["before"]]
    assert write.value[0]["content"] == "before"


def test_an_outcome_gives_its_messages_shared_not_copied(engine_made):
    outcome = engine_made.outcome(engine_made.completion(messages=[text_message("hello"), text_message("again")]))
    write = bx.provider_messages_write(outcome)
    assert [m["content"] for m in write.value] == ["hello", "again"]
    assert engine_made.shares_outcome_messages(write, outcome)
    del outcome
    gc.collect()
    assert texts(engine_made.native_messages(write)) == [["hello"], ["again"]]


def test_a_failed_outcome_gives_its_partial_messages(engine_made):
    partial = engine_made.partial_completion(messages=[text_message("Hel")])
    failure = engine_made.failure(engine_made.error(bx.ProviderErrorKind.Transport), partial=partial)
    write = bx.provider_messages_write(engine_made.outcome(failure))
    assert write.value == [{"role": "assistant", "content": "Hel"}]
    assert texts(engine_made.native_messages(write)) == [["Hel"]]


def test_mode_is_taken_from_the_argument(engine_made):
    outcome = engine_made.outcome(engine_made.completion(messages=[text_message("x")]))
    for given in ([text_message("x")], outcome):
        write = bx.provider_messages_write(given, mode=MODE.OVERWRITE)
        assert write.mode == MODE.OVERWRITE
        assert repr(write) == "<ChannelWrite channel=messages mode=OVERWRITE>"


def test_none_is_no_outcome():
    with pytest.raises(ValueError, match="^Provider returned no owned outcome$"):
        bx.provider_messages_write(None)


def test_a_role_without_a_portable_name_makes_no_write():
    with pytest.raises(ValueError, match="^Invalid typed message role$"):
        bx.provider_messages_write([text_message("x"), bx.ProviderMessage(bx.ProviderRole(9))])


@pytest.mark.parametrize(
    "call",
    [lambda: bx.provider_messages_write(["not a message"]),
     lambda: bx.provider_messages_write("text"),
     lambda: bx.provider_messages_write([], mode=1),
     lambda: bx.provider_messages_write([], 1)],
    ids=["element", "str", "int-mode-keyword", "int-mode"],
)
def test_arguments_that_fit_no_overload(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_redirecting_the_write_keeps_its_native_messages(engine_made):
    write = bx.provider_messages_write([text_message("x")])
    write.channel = "history"
    assert write.channel == "history"
    assert texts(engine_made.native_messages(write)) == [["x"]]


def test_plain_writes_carry_no_native_messages(engine_made):
    assert engine_made.native_messages(bx.ChannelWrite("messages", [])) is None


def test_copies_of_the_write_share_its_native_messages(engine_made):
    write = bx.provider_messages_write([text_message("x")])
    result = bx.NodeResult(writes=[write])
    assert texts(engine_made.native_messages(result.writes[0])) == [["x"]]
