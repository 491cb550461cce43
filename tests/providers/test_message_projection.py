"""portable_message admits chat messages into the native model; project_message projects native
messages back onto chat messages."""

import json

import pytest

from brindlax_engine import _brindlax as bx

from .images import b64, gif_bytes, png_bytes

PNG = b64(png_bytes())
PNG_URL = "data:image/png;base64," + PNG
GIF_URL = "data:image/gif;base64," + b64(gif_bytes())

ROLES = [("system", bx.ProviderRole.System), ("developer", bx.ProviderRole.Developer), ("user", bx.ProviderRole.User),
         ("assistant", bx.ProviderRole.Assistant), ("tool", bx.ProviderRole.Tool)]


def chat(role="assistant", **fields):
    message = bx.ChatMessage()
    message.role = role
    for name, value in fields.items():
        setattr(message, name, value)
    return message


def call(arguments, id="call_1", name="search"):
    return bx.ToolCall(id, name, arguments)


def native(*parts, role=bx.ProviderRole.Assistant, id=""):
    return bx.ProviderMessage(role, list(parts), id)


def native_call(input, kind=bx.ProviderToolCallKind.ClientExecuted, id="call_1", name="search"):
    part = bx.ProviderToolCall()
    part.id, part.name, part.kind, part.input = id, name, kind, input
    return part


def tool_result(tool_use_id, content, is_error=False, host=None):
    result = bx.ProviderToolResult(tool_use_id, content, is_error)
    if host is not None:
        metadata = bx.ToolResultHostMetadata()
        metadata.name, metadata.status, metadata.retryable, metadata.effect_uncertain = host
        result.host = metadata
    return result


def describe(part):
    """A comparable picture of one native part."""
    if isinstance(part, bx.Text):
        return ("text", part.value)
    if isinstance(part, bx.ProviderImage):
        return ("image", part.mime, part.data, part.detail)
    if isinstance(part, bx.ProviderToolCall):
        return ("call", part.id, part.name, part.kind, part.input, part.wire_type, part.wire_metadata)
    if isinstance(part, bx.ProviderToolResult):
        host = part.host and (part.host.name, part.host.status, part.host.retryable, part.host.effect_uncertain)
        return ("result", part.tool_use_id, part.content, part.is_error, host)
    raise AssertionError(f"unexpected part {part!r}")


def picture(message):
    """A comparable picture of one chat message."""
    return {
        "role": message.role, "content": message.content,
        "tool_calls": [(c.id, c.name, json.loads(c.arguments)) for c in message.tool_calls],
        "tool_call_id": message.tool_call_id, "tool_name": message.tool_name, "tool_status": message.tool_status,
        "tool_retryable": message.tool_retryable, "tool_effect_uncertain": message.tool_effect_uncertain,
        "image_urls": list(message.image_urls), "reasoning": message.reasoning,
        "reasoning_details": message.reasoning_details,
    }


def projected(**fields):
    """The picture of a projected chat message: an empty assistant message with `fields` changed."""
    return picture(bx.ChatMessage()) | {"role": "assistant"} | fields


CLIENT = bx.ProviderToolCallKind.ClientExecuted
AUTO = bx.ProviderImageDetail.Auto

# Chat message -> the native parts portable_message makes of it.
ADMITTED = [
    ("empty assistant", chat(), []),
    ("text", chat("user", content="hi"), [("text", "hi")]),
    ("image", chat("user", image_urls=[PNG_URL]), [("image", "image/png", PNG, AUTO)]),
    ("tool call", chat(tool_calls=[call('{"q": "rain"}')]),
     [("call", "call_1", "search", CLIENT, {"q": "rain"}, "", None)]),
    ("empty object arguments", chat(tool_calls=[call("{}")]), [("call", "call_1", "search", CLIENT, {}, "", None)]),
    ("text, then images, then calls", chat(content="look", tool_calls=[call("{}", "c1"), call('{"n": 2}', "c2")],
                                           image_urls=[PNG_URL, GIF_URL]),
     [("text", "look"), ("image", "image/png", PNG, AUTO), ("image", "image/gif", b64(gif_bytes()), AUTO),
      ("call", "c1", "search", CLIENT, {}, "", None), ("call", "c2", "search", CLIENT, {"n": 2}, "", None)]),
    ("tool fields ignored outside tool role", chat("user", content="x", tool_call_id="c", tool_name="t",
                                                   tool_status="failed", tool_retryable=True),
     [("text", "x")]),
    ("tool result", chat("tool", content="42", tool_call_id="call_1", tool_name="calc", tool_status="succeeded",
                         tool_retryable=True, tool_effect_uncertain=True),
     [("result", "call_1", "42", False, ("calc", "succeeded", True, True))]),
    ("empty tool result", chat("tool"), [("result", "", "", False, ("", "", False, False))]),
    ("empty reasoning details", chat("user", content="hi", reasoning_details=[]), [("text", "hi")]),
    ("empty object reasoning details", chat("user", reasoning_details={}), []),
    ("null reasoning details", chat("user", reasoning_details=None), []),
]


@pytest.mark.parametrize("message, parts", [case[1:] for case in ADMITTED], ids=[case[0] for case in ADMITTED])
def test_portable_message_admits(message, parts):
    admitted = bx.portable_message(message)
    assert [describe(part) for part in admitted.parts] == parts
    assert admitted.id == "" and admitted.native is None and admitted.wire_output is None


@pytest.mark.parametrize("name, role", ROLES)
def test_roles_map_by_name(name, role):
    assert bx.portable_message(chat(name)).role == role
    assert bx.project_message(native(role=role)).role == name


@pytest.mark.parametrize("status, is_error", [("", False), ("succeeded", False), ("failed", True),
                                              ("Succeeded", True), ("timeout", True)])
def test_tool_status_decides_is_error(status, is_error):
    result = bx.portable_message(chat("tool", tool_status=status)).parts[0]
    assert (result.is_error, result.host.status) == (is_error, status)


REASONING = "Portable projection cannot import native reasoning authority"
ROLE = "Invalid portable message role"
TOOL_SHAPE = "Portable tool result cannot contain calls or images"
URL = "Portable images require admitted inline base64, not URL fetching"
IMAGE = "Invalid portable inline image"
ARGUMENTS = "Portable tool call requires admitted object arguments"

# Chat messages portable_message refuses, with the refusal.
REFUSED = [
    ("reasoning", chat(reasoning="because"), REASONING),
    ("reasoning details", chat(reasoning_details=[{"type": "summary"}]), REASONING),
    ("reasoning details text", chat(reasoning_details=""), REASONING),
    ("reasoning before role", chat("Robot", reasoning="because"), REASONING),
    ("capitalised role", chat("Assistant"), ROLE),
    ("empty role", chat(""), ROLE),
    ("tool with calls", chat("tool", tool_calls=[call("{}")]), TOOL_SHAPE),
    ("tool with image", chat("tool", image_urls=[PNG_URL]), TOOL_SHAPE),
    ("tool with bad image", chat("tool", image_urls=["https://example.com/a.png"]), TOOL_SHAPE),
    ("web URL", chat(image_urls=["https://example.com/cat.png"]), URL),
    ("capitalised scheme", chat(image_urls=["DATA:image/png;base64," + PNG]), URL),
    ("empty URL", chat(image_urls=[""]), URL),
    ("data URL without base64", chat(image_urls=["data:image/png," + PNG]), URL),
    ("marker before scheme", chat(image_urls=["x;base64,data:" + PNG]), URL),
    ("empty media type", chat(image_urls=["data:;base64," + PNG]), IMAGE),
    ("media type with parameters", chat(image_urls=["data:image/png;name=a.png;base64," + PNG]), IMAGE),
    ("second marker stays in the payload", chat(image_urls=[PNG_URL + ";base64," + PNG]), IMAGE),
    ("payload of another type", chat(image_urls=["data:image/gif;base64," + PNG]), IMAGE),
    ("empty arguments", chat(tool_calls=[call("")]), ARGUMENTS),
    ("array arguments", chat(tool_calls=[call("[]")]), ARGUMENTS),
    ("number arguments", chat(tool_calls=[call("1")]), ARGUMENTS),
    ("null arguments", chat(tool_calls=[call("null")]), ARGUMENTS),
    ("broken arguments", chat(tool_calls=[call('{"q": ')]), ARGUMENTS),
    ("arguments too deep", chat(tool_calls=[call('{"a": ' + "[" * 64 + "]" * 64 + "}")]), ARGUMENTS),
    ("arguments too long", chat(tool_calls=[call('{"a": "' + "x" * 1048570 + '"}')]), ARGUMENTS),
    ("second call refused", chat(tool_calls=[call("{}"), call("[1]")]), ARGUMENTS),
]


@pytest.mark.parametrize("message, refusal", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_portable_message_refuses(message, refusal):
    with pytest.raises(ValueError, match=f"^{refusal}$"):
        bx.portable_message(message)


def test_arguments_at_the_limits_are_admitted():
    deepest = '{"a": ' + "[" * 63 + "]" * 63 + "}"
    longest = '{"a": "' + "x" * (1048576 - 9) + '"}'
    assert len(longest) == 1048576
    admitted = bx.portable_message(chat(tool_calls=[call(deepest), call(longest)]))
    assert len(admitted.parts) == 2


def test_portable_message_leaves_its_argument_unchanged():
    message = chat("tool", content="done", tool_call_id="c1", tool_status="failed")
    before = picture(message)
    bx.portable_message(message)
    assert picture(message) == before


SERVER = bx.ProviderToolCallKind.ServerExecuted
APPROVAL = bx.ProviderToolCallKind.ApprovalRequest

# Native message -> what project_message makes of it.
PROJECTED = [
    ("no parts", native(id="m1"), projected()),
    ("texts join without separator", native(bx.Text("a"), bx.Text("b")), projected(content="ab")),
    ("thinking joins into reasoning", native(bx.Thinking("x", "sig"), bx.Thinking("y")), projected(reasoning="xy")),
    ("client tool calls", native(native_call({"q": "rain"}), native_call({}, id="c2", name="noop")),
     projected(tool_calls=[("call_1", "search", {"q": "rain"}), ("c2", "noop", {})])),
    ("calls the host does not run are dropped",
     native(native_call({"q": 1}, SERVER), native_call({"q": 2}, APPROVAL), native_call(None), native_call([1, 2]),
            native_call({"q": 3}, id="kept")),
     projected(tool_calls=[("kept", "search", {"q": 3})])),
    ("image becomes a data URL", native(bx.ProviderImage("image/png", PNG, bx.ProviderImageDetail.High)),
     projected(image_urls=[PNG_URL])),
    ("tool result without host", native(tool_result("c1", "boom", is_error=True), role=bx.ProviderRole.Tool),
     projected(role="tool", content="boom", tool_call_id="c1", tool_status="failed")),
    ("successful tool result", native(tool_result("c1", "ok"), role=bx.ProviderRole.Tool),
     projected(role="tool", content="ok", tool_call_id="c1", tool_status="succeeded")),
    ("host metadata", native(tool_result("c1", "late", True, ("deploy", "timeout", True, True)),
                             role=bx.ProviderRole.Tool),
     projected(role="tool", content="late", tool_call_id="c1", tool_name="deploy", tool_status="timeout",
               tool_retryable=True, tool_effect_uncertain=True)),
    ("host without status on success", native(tool_result("c1", "ok", False, ("deploy", "", False, False))),
     projected(content="ok", tool_call_id="c1", tool_name="deploy", tool_status="")),
    ("failure stays a failure without host status",
     native(tool_result("c1", "boom", True, ("deploy", "", True, False))),
     projected(content="boom", tool_call_id="c1", tool_name="deploy", tool_status="failed", tool_retryable=True)),
    ("failure stays a failure when the host says succeeded",
     native(tool_result("c1", "boom", True, ("deploy", "succeeded", False, False))),
     projected(content="boom", tool_call_id="c1", tool_name="deploy", tool_status="failed")),
    ("last tool result decides",
     native(tool_result("c1", "a", False, ("first", "succeeded", True, True)), bx.Text("-"),
            tool_result("c2", "b", True)),
     projected(content="a-b", tool_call_id="c2", tool_name="first", tool_status="failed", tool_retryable=True,
               tool_effect_uncertain=True)),
    ("parts a chat message cannot say are dropped",
     native(bx.Refusal(), bx.InvalidToolCall(), bx.RedactedThinking(), bx.ServerToolResult(), bx.Reasoning(),
            bx.Opaque(), bx.Thought(), bx.Text("kept")),
     projected(content="kept")),
]


@pytest.mark.parametrize("message, expected", [case[1:] for case in PROJECTED], ids=[case[0] for case in PROJECTED])
def test_project_message(message, expected):
    assert picture(bx.project_message(message)) == expected


def test_projected_arguments_are_the_wire_dump_of_the_input():
    message = bx.portable_message(chat(tool_calls=[call('{ "b": 1,\n "a": [true, null] }')]))
    assert bx.project_message(message).tool_calls[0].arguments == '{"b":1,"a":[true,null]}'


def test_unknown_native_role_is_refused():
    with pytest.raises(ValueError, match="^Invalid typed message role$"):
        bx.project_message(native(role=bx.ProviderRole(9)))


def test_projected_reasoning_is_not_admitted_again():
    projection = bx.project_message(native(bx.Thinking("hidden"), bx.Text("shown")))
    with pytest.raises(ValueError, match=f"^{REASONING}$"):
        bx.portable_message(projection)


@pytest.mark.parametrize("status", ["", "succeeded", "failed", "timeout"])
def test_tool_message_survives_a_round_trip(status):
    message = chat("tool", content="result text", tool_call_id="call_9", tool_name="deploy", tool_status=status,
                   tool_retryable=True, tool_effect_uncertain=status == "timeout")
    assert picture(bx.project_message(bx.portable_message(message))) == picture(message)


def test_images_and_calls_survive_a_round_trip():
    message = chat("user", content="see", image_urls=[PNG_URL, GIF_URL], tool_calls=[call('{"k": "v"}')])
    assert picture(bx.project_message(bx.portable_message(message))) == picture(message)


@pytest.mark.parametrize("host_status", ["", "succeeded"])
def test_failed_result_stays_failed_through_projection_and_admission(host_status):
    failed = native(tool_result("c1", "boom", True, ("deploy", host_status, False, False)), role=bx.ProviderRole.Tool)
    result = bx.portable_message(bx.project_message(failed)).parts[0]
    assert (result.is_error, result.host.status) == (True, "failed")


@pytest.mark.parametrize("function, argument", [(bx.portable_message, None), (bx.portable_message, bx.ProviderMessage()),
                                                (bx.project_message, None), (bx.project_message, bx.ChatMessage())])
def test_arguments_of_another_type_are_refused(function, argument):
    with pytest.raises(TypeError):
        function(argument)


def test_argument_may_be_given_by_keyword():
    assert bx.project_message(message=bx.portable_message(message=chat(content="hi"))).content == "hi"
