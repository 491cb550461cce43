"""Where a family's event stream ends and what may come after the end: what services send there
(a usage chunk, a closing sentinel, the whole output with the completion) is read, while
anything more is refused as malformed."""

import json

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, RecordedResponse, ScriptedReply
from fixtures.provider_requests import Recorder, request_for


def events(*payloads):
    """An event stream's body: one data line per payload, a text as it stands, else as JSON."""
    lines = [payload if isinstance(payload, str) else json.dumps(payload) for payload in payloads]
    return "".join(f"data: {line}\n\n" for line in lines).encode()


def chunk(delta, finish_reason=None, **members):
    return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}], **members}


CHAT_TEXT = [chunk({"role": "assistant", "content": "Hi"}), chunk({}, "stop")]
USAGE = {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}

RESPONSE = {"id": "resp_1", "model": "m", "status": "in_progress", "output": []}
MESSAGE_ITEM = {"type": "message", "id": "msg_1", "role": "assistant", "content": []}
RESPONSES_TEXT = [
    {"type": "response.created", "response": RESPONSE},
    {"type": "response.output_item.added", "output_index": 0, "item": MESSAGE_ITEM},
    {"type": "response.content_part.added", "output_index": 0, "content_index": 0,
     "part": {"type": "output_text", "text": ""}},
    {"type": "response.output_text.delta", "output_index": 0, "content_index": 0, "delta": "Hi"},
    {"type": "response.completed",
     "response": {**RESPONSE, "status": "completed", "output": [
         {**MESSAGE_ITEM, "content": [{"type": "output_text", "text": "Hi"}]}]}},
]
LATE_RESPONSES_DELTA = {"type": "response.output_text.delta", "output_index": 0, "content_index": 0, "delta": "!"}

INTERACTION = {"id": "v1_1", "object": "interaction", "model": "m", "status": "in_progress"}
INTERACTIONS_TEXT = [
    {"event_type": "interaction.created", "interaction": INTERACTION},
    {"event_type": "step.start", "index": 0, "step": {"type": "model_output", "content": []}},
    {"event_type": "step.delta", "index": 0, "delta": {"type": "text", "text": "Hi"}},
    {"event_type": "step.stop", "index": 0},
    {"event_type": "interaction.completed", "interaction": {**INTERACTION, "status": "completed"}},
]
LATE_INTERACTIONS_DELTA = {"event_type": "step.delta", "index": 0, "delta": {"type": "text", "text": "!"}}


def streamed(family, body):
    """Streams `body` as the reply of a provider of `family`: its outcome, or the error it raised, and
    the observer's events."""
    reply = RecordedResponse(200, "OK", [("Content-Type", "text/event-stream")], body, chunked=True)
    with ModelServer() as server:
        server.enqueue(ScriptedReply(recorded=reply))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source(family)),
                                     bx.ProviderRuntimeOptions(api_key="sk-key", default_timeout_ms=10000))
        request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
        request.on_event = Recorder()
        try:
            return provider.invoke(request), request.on_event.kinds
        except bx.ProviderOutcomeError as error:
            return error, request.on_event.kinds


@pytest.mark.parametrize("family, body, usage", [
    ("openai.chat", events(*CHAT_TEXT, chunk({}, usage=USAGE), "[DONE]"), (3, 1)),
    ("openai.chat", events(*CHAT_TEXT, chunk({"content": ""}), "[DONE]"), None),
    ("openai.responses", events(*RESPONSES_TEXT, "[DONE]"), None),
    ("google.interactions", events(*INTERACTIONS_TEXT, "[DONE]"), None),
], ids=["chat-usage-chunk-with-an-empty-delta", "chat-empty-content", "responses-done", "interactions-done"])
def test_what_services_send_after_the_end_is_read(family, body, usage):
    outcome, kinds = streamed(family, body)
    assert isinstance(outcome, bx.ProviderOutcome), str(outcome)
    assert outcome.text == "Hi" and kinds[-1] == "Commit" and "Fail" not in kinds
    if usage:
        assert (outcome.usage.input_total.value, outcome.usage.output_total.value) == usage


@pytest.mark.parametrize("family, body, message", [
    ("openai.chat", events(*CHAT_TEXT, chunk({"content": "!"}), "[DONE]"),
     "The stream sent content after its finish reason"),
    ("openai.chat", events(*CHAT_TEXT, "[DONE]", chunk({"content": "!"})), "The event stream went on after [DONE]"),
    ("openai.responses", events(*RESPONSES_TEXT, LATE_RESPONSES_DELTA),
     "The event stream went on after the response ended"),
    ("openai.responses", events(*RESPONSES_TEXT, "[DONE]", LATE_RESPONSES_DELTA),
     "The event stream went on after the response ended"),
    ("openai.responses", events(*RESPONSES_TEXT, "[DONE]", "[DONE]"),
     "The event stream went on after the response ended"),
    ("google.interactions", events(*INTERACTIONS_TEXT, LATE_INTERACTIONS_DELTA),
     "The event stream went on after the interaction ended"),
], ids=["chat-content", "chat-after-done", "responses-event", "responses-event-after-done", "responses-done-twice",
        "interactions-event"])
def test_anything_more_after_the_end_is_refused(family, body, message):
    error, kinds = streamed(family, body)
    assert isinstance(error, bx.ProviderOutcomeError)
    assert error.outcome.failure.error.kind == bx.ProviderErrorKind.ProtocolCorrupt
    assert str(error) == "The provider's reply is malformed: " + message
    assert kinds[-1] == "Fail"


def test_an_interaction_completed_with_steps_the_stream_never_sent_gives_them():
    steps = [{"type": "model_output", "content": [{"type": "text", "text": "Hi"}]},
             {"type": "function_call", "id": "call-1", "name": "weather", "arguments": {"city": "Oslo"}}]
    completed = {**INTERACTION, "status": "requires_action", "steps": steps,
                 "usage": {"total_input_tokens": 5, "total_output_tokens": 2}}
    outcome, kinds = streamed("google.interactions", events(INTERACTIONS_TEXT[0], {
        "event_type": "interaction.completed", "interaction": completed}, "[DONE]"))
    text, call = outcome.messages[0].parts
    assert text.value == "Hi" and (call.id, call.name, call.input) == ("call-1", "weather", {"city": "Oslo"})
    assert outcome.completion.stop.kind == bx.ProviderStopKind.ToolUse
    assert (outcome.usage.input_total.value, outcome.usage.output_total.value) == (5, 2)
    assert kinds.count("PartSeal") == 2 and kinds[-1] == "Commit"


def test_usage_a_step_counts_before_the_interaction_ends_is_not_final():
    counted = {**INTERACTIONS_TEXT[3], "usage": {"total_input_tokens": 3, "total_output_tokens": 1, "total_tokens": 4}}
    error, kinds = streamed("google.interactions", events(*INTERACTIONS_TEXT[:3], counted))
    assert isinstance(error, bx.ProviderOutcomeError) and kinds[-1] == "Fail"
    usage = error.outcome.usage
    assert (usage.input_total.value, usage.stage) == (3, bx.UsageStage.Partial)
