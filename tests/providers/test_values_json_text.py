"""JSON text handed to the provider model: descriptors, policies and tool-call arguments are read whole."""

import json

import pytest

from brindlax_engine import _brindlax as bx

DESCRIPTOR = json.dumps({"version": 1, "id": "p", "revision": 1, "family": "openai.chat",
                         "base_url": "https://api.example.com/v1"})
RUNTIME = '{"version": 1}'


def admit_arguments(arguments):
    message = bx.ChatMessage()
    message.role = "assistant"
    message.tool_calls = [bx.ToolCall("call_1", "search", arguments)]
    return bx.portable_message(message)


LOADERS = {
    "descriptor": lambda text: bx.load_provider_descriptor(text),
    "policy families": lambda text: bx.load_provider_policy(text, bx.provider_codec_defaults_json()),
    "policy limits": lambda text: bx.load_provider_policy(bx.provider_policy_json(), text),
    "runtime": lambda text: bx.load_provider_runtime_policy(text, RUNTIME),
    "runtime errors": lambda text: bx.load_provider_runtime_policy(RUNTIME, text),
}
VALID = {"descriptor": DESCRIPTOR, "policy families": bx.provider_policy_json(),
         "policy limits": bx.provider_codec_defaults_json(), "runtime": RUNTIME, "runtime errors": RUNTIME}


# The parser beneath takes a NUL byte for the end of the text; what follows must not pass unread.
@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("tail", ["\0", "\0 {garbage", "\0\0"])
def test_configuration_text_with_a_nul_byte_is_malformed(loader, tail):
    text = VALID[loader]
    LOADERS[loader](text)
    with pytest.raises(ValueError, match=rf"^malformed_json: .* is not valid JSON \(line 1, column {len(text) + 1}, "
                                         rf"byte {len(text) + 1}\)$"):
        LOADERS[loader](text + tail)


def test_nul_byte_position_counts_lines_like_other_syntax_errors():
    with pytest.raises(ValueError, match=r"\(line 2, column 1, byte 3\)$"):
        bx.load_provider_descriptor("{\n\0}")


@pytest.mark.parametrize("arguments", ['{"a": 1}\0', '{"a": 1}\0 trailing', '{"a": "x\0"}'])
def test_tool_call_arguments_with_a_nul_byte_are_refused(arguments):
    with pytest.raises(ValueError, match="^Portable tool call requires admitted object arguments$"):
        admit_arguments(arguments)


def test_an_escaped_nul_in_arguments_is_ordinary_text():
    admitted = admit_arguments('{"a": "x\\u0000y"}')
    assert admitted.parts[0].input == {"a": "x\0y"}


def test_wire_documents_keep_member_order_and_let_a_repeated_key_replace_the_value_in_place():
    many = "{" + ",".join(f'"k{i}": {i}' for i in range(5000, 0, -1)) + "}"
    assert list(admit_arguments(many).parts[0].input) == [f"k{i}" for i in range(5000, 0, -1)]
    admitted = admit_arguments('{"b": 1, "a": {"x": [1, {"y": 2}]}, "b": 3, "c": null}')
    projected = bx.project_message(admitted).tool_calls[0].arguments
    assert projected == '{"b":3,"a":{"x":[1,{"y":2}]},"c":null}'
