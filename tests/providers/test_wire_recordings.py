"""Replies that real servers sent, replayed byte for byte through the loopback model server: a
LiteLLM proxy in every wire family and a llama.cpp server in the chat family (the recordings and
where they came from: fixtures/wire_recordings/README.md). Each row says what the provider must
make of one reply, so the decoders are held to what such servers send, not only to what the
loopback server writes."""

import dataclasses
import json
from dataclasses import dataclass
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, RecordedResponse, ScriptedReply
from fixtures.provider_requests import Recorder, request_for

RECORDINGS = Path(__file__).parent.parent / "fixtures" / "wire_recordings"
KEY = "sk-recorded-secret"
Kind = bx.ProviderErrorKind
Stop = bx.ProviderStopKind

# What the long-story model began with, in every recording that has it; the killed streams hold
# the start of it.
STORY = "hIle bisor\x1f(isa\x1fB.=q\x021*it\\1he\x17wleBs{1nas s{ar sh0\x1c.leQW theit}arTle the{01"
CUT = "The connection to the provider broke partway through its reply"
LITELLM_400 = "The provider answered HTTP 400: litellm."
CONTEXT_WINDOW = "The provider answered HTTP 400: litellm.ContextWindowExceededError: "
UNKNOWN_MODEL = "Invalid model name passed in model=no-such-model."
MOCK = "Hello from the mock model"


def call(id_suffix, city, name="weather"):
    return ("call__0_weather_cmpl-" + id_suffix, name, {"city": city})


@dataclass(frozen=True)
class Read:
    """What the provider makes of a recorded reply."""

    text: str = ""
    calls: tuple = ()  # the tool calls, as (id, name, input)
    stop: tuple | None = None  # (kind, raw) of a completed reply
    usage: tuple | None = None  # (input, output) of a reply that reports them
    error: tuple | None = None  # (kind, HTTP status, vendor code, the start of the message)


def case(server, family, name, read):
    return pytest.param(server, family, name, read, id=f"{server}-{family}-{name}")


CASES = [
    # The llama.cpp server: the chat family only.
    case("llama", "openai.chat", "plain", Read("a)arTen baen ssq the", stop=(Stop.EndTurn, "stop"), usage=(22, 12))),
    case("llama", "openai.chat", "stream",
         Read("en{IitTJ mIar\x02ByB(\x17.nI\x11 mar", stop=(Stop.MaxTokens, "length"))),
    case("llama", "openai.chat", "tool",
         Read(calls=(call("ccfd67d4-7678-4c1b-aed1-700ddc5b8dd3", "Bergen"),), stop=(Stop.ToolUse, "tool_calls"),
              usage=(364, 17))),
    case("llama", "openai.chat", "tool_stream",
         Read(calls=(call("a175ff41-13cc-407f-9dc1-9a90614e3939", "Bergen"),), stop=(Stop.ToolUse, "tool_calls"))),
    case("llama", "openai.chat", "error_unknown_model",
         Read("s. theenqar mc", stop=(Stop.MaxTokens, "length"), usage=(18, 8))),
    case("llama", "openai.chat", "error_unknown_model_stream", Read("a snE=\x17", stop=(Stop.MaxTokens, "length"))),
    case("llama", "openai.chat", "error_prompt_too_long",
         Read(error=(Kind.InvalidRequest, 400, "context_length_exceeded",
                     "The provider answered HTTP 400: This model's maximum context length is 2048 tokens."))),
    case("llama", "openai.chat", "error_prompt_too_long_stream",
         Read(error=(Kind.Truncated, 0, "", "The provider's event stream ended before it was complete"))),
    case("llama", "openai.chat", "killed_stream", Read(STORY[:12], error=(Kind.Truncated, 0, "", CUT))),
    # LiteLLM, chat completions.
    case("litellm", "openai.chat", "plain", Read(MOCK, stop=(Stop.EndTurn, "stop"), usage=(10, 20))),
    case("litellm", "openai.chat", "stream", Read(MOCK, stop=(Stop.EndTurn, "stop"), usage=(11, 5))),
    case("litellm", "openai.chat", "tool",
         Read(calls=(call("336cdc87-297b-4b1d-b60e-58fd9e2ac1e1", "Oslo"),), stop=(Stop.ToolUse, "tool_calls"),
              usage=(364, 17))),
    case("litellm", "openai.chat", "tool_stream",
         Read(calls=(call("7666ea31-3296-46e3-a030-5ee9a713fba5", "Bergen"),), stop=(Stop.ToolUse, "tool_calls"),
              usage=(14, 74))),
    case("litellm", "openai.chat", "error_unknown_model",
         Read(error=(Kind.InvalidRequest, 400, "400", "The provider answered HTTP 400: /chat/completions: "
                     + UNKNOWN_MODEL))),
    case("litellm", "openai.chat", "error_unknown_model_stream",
         Read(error=(Kind.InvalidRequest, 400, "400", "The provider answered HTTP 400: /chat/completions: "
                     + UNKNOWN_MODEL))),
    case("litellm", "openai.chat", "error_prompt_too_long",
         Read(error=(Kind.InvalidRequest, 400, "400", CONTEXT_WINDOW))),
    case("litellm", "openai.chat", "error_prompt_too_long_stream", Read(stop=(Stop.EndTurn, "stop"))),
    case("litellm", "openai.chat", "killed_stream", Read(STORY[:14], error=(Kind.Truncated, 0, "", CUT))),
    case("litellm", "openai.chat", "upstream_killed_stream",
         Read(STORY, error=(Kind.RemoteFailure, 0, "500",
                            "The provider reported a failure: litellm.APIConnectionError: "))),
    # LiteLLM, responses.
    case("litellm", "openai.responses", "plain", Read(MOCK, stop=(Stop.EndTurn, "completed"), usage=(36, 87))),
    case("litellm", "openai.responses", "stream",
         Read("s thec=q\x02Tcen.oI\x02cTennnnn", stop=(Stop.MaxTokens, "max_output_tokens"), usage=(0, 15))),
    case("litellm", "openai.responses", "tool",
         Read(calls=(call("8849e326-45dc-470a-958c-a8fbeffd443a", "Bergen"),), stop=(Stop.ToolUse, "completed"),
              usage=(364, 18))),
    case("litellm", "openai.responses", "tool_stream",
         Read(calls=(call("4013d32d-0db8-4a25-abe4-9c18b0e9fefc", "Bergen"),), stop=(Stop.ToolUse, "completed"),
              usage=(0, 61))),
    case("litellm", "openai.responses", "error_unknown_model",
         Read(error=(Kind.InvalidRequest, 400, "400", "The provider answered HTTP 400: /responses: " + UNKNOWN_MODEL))),
    case("litellm", "openai.responses", "error_unknown_model_stream",
         Read(error=(Kind.InvalidRequest, 400, "400", "The provider answered HTTP 400: /responses: " + UNKNOWN_MODEL))),
    case("litellm", "openai.responses", "error_prompt_too_long",
         Read(error=(Kind.InvalidRequest, 400, "400", CONTEXT_WINDOW))),
    case("litellm", "openai.responses", "error_prompt_too_long_stream",
         Read(stop=(Stop.EndTurn, "completed"), usage=(0, 0))),
    case("litellm", "openai.responses", "killed_stream", Read(STORY[:11], error=(Kind.Truncated, 0, "", CUT))),
    case("litellm", "openai.responses", "upstream_killed_stream",
         Read(STORY, error=(Kind.RemoteFailure, 0, "server_error",
                            "The provider reported a failure: litellm.APIConnectionError: "))),
    # LiteLLM, messages.
    case("litellm", "anthropic.messages", "plain", Read(MOCK, stop=(Stop.EndTurn, "end_turn"), usage=(2095, 503))),
    case("litellm", "anthropic.messages", "stream",
         Read(" b.Ts.iten\\ m.y}itIq.en\x19encE", stop=(Stop.EndTurn, "end_turn"), usage=(11, 16))),
    case("litellm", "anthropic.messages", "tool",
         Read(calls=(call("d219e167-097a-4016-9dd4-13daa2315e6b", "Bergen"),), stop=(Stop.ToolUse, "tool_use"),
              usage=(364, 18))),
    case("litellm", "anthropic.messages", "tool_stream",
         Read(calls=(call("7d649586-63f8-4b87-a65f-dfd6be3e44dc", "Oslo"),), stop=(Stop.ToolUse, "tool_use"),
              usage=(14, 57))),
    case("litellm", "anthropic.messages", "error_unknown_model",
         Read(error=(Kind.InvalidRequest, 400, "invalid_request_error",
                     "The provider answered HTTP 400: anthropic_messages: " + UNKNOWN_MODEL))),
    case("litellm", "anthropic.messages", "error_unknown_model_stream",
         Read(error=(Kind.InvalidRequest, 400, "invalid_request_error",
                     "The provider answered HTTP 400: anthropic_messages: " + UNKNOWN_MODEL))),
    case("litellm", "anthropic.messages", "error_prompt_too_long",
         Read(error=(Kind.InvalidRequest, 400, "invalid_request_error", CONTEXT_WINDOW))),
    case("litellm", "anthropic.messages", "error_prompt_too_long_stream",
         Read(stop=(Stop.EndTurn, "end_turn"), usage=(0, 0))),
    case("litellm", "anthropic.messages", "killed_stream", Read(STORY[:12], error=(Kind.Truncated, 0, "", CUT))),
    case("litellm", "anthropic.messages", "upstream_killed_stream",
         Read(STORY, error=(Kind.RemoteFailure, 0, "api_error",
                            "The provider reported a failure: litellm.APIConnectionError: "))),
    # LiteLLM, generate-content.
    case("litellm", "google.generate", "plain", Read(MOCK, stop=(Stop.EndTurn, "STOP"), usage=(10, 20))),
    case("litellm", "google.generate", "stream", Read(MOCK, stop=(Stop.EndTurn, "STOP"), usage=(11, 5))),
    case("litellm", "google.generate", "tool",
         Read(calls=(("call_1", "weather", {"city": "Bergen"}),), stop=(Stop.ToolUse, "STOP"), usage=(364, 19))),
    case("litellm", "google.generate", "tool_stream",
         Read(calls=(("call_1", "weather", {"city": "Bergen"}),), stop=(Stop.ToolUse, "STOP"), usage=(14, 61))),
    case("litellm", "google.generate", "error_unknown_model",
         Read(error=(Kind.InvalidRequest, 400, "", "The provider answered HTTP 400: agenerate_content: "
                     + UNKNOWN_MODEL))),
    case("litellm", "google.generate", "error_unknown_model_stream",
         Read(error=(Kind.InvalidRequest, 400, "", "The provider answered HTTP 400: agenerate_content_stream: "
                     + UNKNOWN_MODEL))),
    case("litellm", "google.generate", "error_prompt_too_long",
         Read(error=(Kind.InvalidRequest, 400, "", CONTEXT_WINDOW))),
    case("litellm", "google.generate", "error_prompt_too_long_stream", Read(stop=(Stop.EndTurn, "STOP"), usage=(0, 0))),
    case("litellm", "google.generate", "killed_stream", Read(STORY[:15], error=(Kind.Truncated, 0, "", CUT))),
    case("litellm", "google.generate", "upstream_killed_stream",
         Read(STORY, error=(Kind.RemoteFailure, 0, "", "The provider reported a failure: litellm.MidStreamFallbackError"))),
    # LiteLLM, interactions: a collected reply carries both outputs and steps; a stream is step-oriented.
    case("litellm", "google.interactions", "plain", Read(MOCK, stop=(Stop.EndTurn, "completed"), usage=(36, 87))),
    case("litellm", "google.interactions", "stream",
         Read("oIyar\\Tenen=.ar b s\x02ora=\x17q=\nnit", stop=(Stop.EndTurn, "completed"))),
    case("litellm", "google.interactions", "tool", Read(stop=(Stop.EndTurn, "completed"), usage=(364, 19))),
    case("litellm", "google.interactions", "tool_stream", Read(stop=(Stop.EndTurn, "completed"))),
    case("litellm", "google.interactions", "error_unknown_model",
         Read(error=(Kind.InvalidRequest, 400, "", LITELLM_400 + "BadRequestError: You passed in model=no-such-model."))),
    case("litellm", "google.interactions", "error_unknown_model_stream",
         Read(error=(Kind.InvalidRequest, 400, "", LITELLM_400 + "BadRequestError: You passed in model=no-such-model."))),
    case("litellm", "google.interactions", "error_prompt_too_long",
         Read(error=(Kind.InvalidRequest, 400, "", CONTEXT_WINDOW))),
    case("litellm", "google.interactions", "error_prompt_too_long_stream", Read(stop=(Stop.EndTurn, "completed"))),
    case("litellm", "google.interactions", "killed_stream", Read(STORY[:12], error=(Kind.Truncated, 0, "", CUT))),
    case("litellm", "google.interactions", "upstream_killed_stream",
         Read(STORY, error=(Kind.RemoteFailure, 0, "", "The provider reported a failure: litellm.MidStreamFallbackError"))),
]


def test_every_recording_has_a_row():
    recorded = {path.relative_to(RECORDINGS).as_posix() for path in RECORDINGS.glob("*/*/*.response.http")}
    assert recorded == {f"{server}/{family}/{name}.response.http" for server, family, name, _ in
                        (param.values for param in CASES)}


def recording_of(server, family, name):
    return RecordedResponse.read(RECORDINGS / server / family / f"{name}.response.http",
                                 broken_off=name == "killed_stream")


def replayed(server, family, name, recording=None, max_response_bytes=None):
    """Invokes a provider of `family` whose server answers with the recording (or with `recording`,
    made from it); the outcome, or the failure's, and the observer's events."""
    recording = recording or recording_of(server, family, name)
    streamed = name.endswith("stream")
    with ModelServer() as loopback:
        loopback.enqueue(ScriptedReply(recorded=recording))
        descriptor = bx.load_provider_descriptor(loopback.descriptor_source(family))
        options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=10000)
        if max_response_bytes is not None:
            options.limits.max_response_bytes = max_response_bytes
        provider = bx.SchemaProvider(descriptor, options)
        request = request_for(provider, "hi", mode=bx.ProviderMode.Stream if streamed else bx.ProviderMode.Collect)
        request.on_event = Recorder()
        try:
            return provider.invoke(request), None, request.on_event.kinds
        except bx.ProviderOutcomeError as error:
            return error.outcome, error, request.on_event.kinds


@pytest.mark.parametrize("server, family, name, read", CASES)
def test_a_recorded_reply_is_read_as_its_server_meant_it(server, family, name, read):
    outcome, error, events = replayed(server, family, name)

    messages = outcome.messages
    parts = [part for message in messages for part in message.parts]
    assert outcome.text == read.text
    assert [(p.id, p.name, p.input) for p in parts if isinstance(p, bx.ProviderToolCall)] == list(read.calls)
    assert not [p for p in parts if isinstance(p, bx.InvalidToolCall)]
    if read.error:
        failure = outcome.failure.error
        kind, status, vendor_code, message = read.error
        assert (failure.kind, failure.http_status, failure.vendor_code) == (kind, status, vendor_code)
        assert str(error).startswith(message)
        assert events[-1:] == (["Fail"] if events else [])
        return
    assert error is None and outcome.failure is None
    assert (outcome.completion.stop.kind, outcome.completion.stop.raw) == read.stop
    usage = outcome.usage
    if read.usage:
        assert (usage.input_total.value, usage.output_total.value, usage.stage) == (*read.usage, bx.UsageStage.Final)
    else:
        assert usage.stage == bx.UsageStage.Missing
    if name.endswith("stream"):
        assert events[-1] == "Commit" and "Fail" not in events


# -- what intermediaries add to a stream


STREAMS = [("llama", "openai.chat")] + [("litellm", family) for family in
                                        ("openai.chat", "openai.responses", "anthropic.messages", "google.generate",
                                         "google.interactions")]
HEARTBEATS = {"data-colon": b"data:\n\n", "data-space": b"data: \n\n", "data-crlf": b"data:\r\n\r\n",
              "data-alone": b"data\n\n", "typed": b"event: ping\ndata: \n\n"}


@pytest.mark.parametrize("heartbeat", HEARTBEATS.values(), ids=HEARTBEATS.keys())
@pytest.mark.parametrize("server, family", STREAMS, ids=[f"{server}-{family}" for server, family in STREAMS])
def test_an_event_without_data_between_two_events_is_passed_over(server, family, heartbeat):
    """A heartbeat that keeps a connection open (an event whose data is empty) is no event."""
    recording = recording_of(server, family, "stream")
    first, rest = recording.body.split(b"\n\n", 1)
    with_heartbeat = dataclasses.replace(recording, body=first + b"\n\n" + heartbeat + rest)

    outcome, error, events = replayed(server, family, "stream", with_heartbeat)

    expected, _, expected_events = replayed(server, family, "stream")
    assert error is None
    assert (outcome.text, outcome.completion.stop.raw, events) == (expected.text, expected.completion.stop.raw,
                                                                   expected_events)


# -- a reply larger than one event's usual size

LONG_TEXT = "0123456789abcde\n" * 75_000  # 1.2 MB: the closing event of a stream repeats it in one line
LONG_REPLIES = [("openai.responses", "plain", MOCK), ("openai.responses", "stream", "s thec=q\x02Tcen.oI\x02cTennnnn"),
                ("google.interactions", "plain", MOCK),
                ("google.interactions", "stream", "oIyar\\Tenen=.ar b s\x02ora=\x17q=\nnit")]


def lengthened(recording, text, more):
    """The recording with `more` added to the reply's text `text`: to every whole copy of it and, in
    a stream, as further deltas of 60,000 characters each after the last one."""
    def grown(value):
        if value == text:
            return text + more
        if isinstance(value, dict):
            return {key: grown(member) for key, member in value.items()}
        if isinstance(value, list):
            return [grown(member) for member in value]
        return value

    if not recording.body.startswith(b"data:"):
        return dataclasses.replace(recording, body=json.dumps(grown(json.loads(recording.body))).encode())
    events = [json.loads(event[len(b"data: "):]) if event.startswith(b"data: {") else event
              for event in recording.body.split(b"\n\n")]
    last = max(at for at, event in enumerate(events) if isinstance(event, dict) and "delta" in event)

    def delta_of(piece):
        event = json.loads(json.dumps(events[last]))
        if isinstance(event["delta"], dict):
            event["delta"]["text"] = piece
        else:
            event["delta"] = piece
        return event

    pieces = [delta_of(more[at:at + 60_000]) for at in range(0, len(more), 60_000)]
    events = [grown(event) for event in events[:last + 1]] + pieces + [grown(event) for event in events[last + 1:]]
    return dataclasses.replace(recording, body=b"\n\n".join(
        b"data: " + json.dumps(event).encode() if isinstance(event, dict) else event for event in events))


@pytest.mark.parametrize("family, name, text", LONG_REPLIES, ids=[f"{f}-{n}" for f, n, _ in LONG_REPLIES])
def test_a_stream_reads_a_reply_as_long_as_a_collected_call_reads(family, name, text):
    recording = lengthened(recording_of("litellm", family, name), text, LONG_TEXT)

    outcome, error, events = replayed("litellm", family, name, recording)

    assert error is None and outcome.text == text + LONG_TEXT
    assert events[-1:] == (["Commit"] if name == "stream" else [])


@pytest.mark.parametrize("family, name, text", LONG_REPLIES, ids=[f"{f}-{n}" for f, n, _ in LONG_REPLIES])
def test_a_reply_past_the_response_bound_fails_collected_and_streamed(family, name, text):
    recording = lengthened(recording_of("litellm", family, name), text, LONG_TEXT)
    bound = len(LONG_TEXT) - 100_000

    outcome, error, _ = replayed("litellm", family, name, recording, max_response_bytes=bound)

    assert outcome.failure.error.kind == Kind.ResourceLimit
    assert str(error) in (f"The provider's reply is larger than {bound} bytes",
                          f"The event stream sent a line longer than the limit of {bound} bytes")
