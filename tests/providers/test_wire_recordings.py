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


def replayed(server, family, name, recording=None, max_response_bytes=None, observed=True, max_parts=None):
    """Invokes a provider of `family` whose server answers with the recording (or with `recording`,
    made from it); the outcome, or the failure's, and the Recorder that observed the call (None
    unobserved)."""
    recording = recording or recording_of(server, family, name)
    streamed = name.endswith("stream")
    with ModelServer() as loopback:
        loopback.enqueue(ScriptedReply(recorded=recording))
        descriptor = bx.load_provider_descriptor(loopback.descriptor_source(family))
        # Room for the longest replays below (some 40 MB) on a slow machine.
        options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=60000)
        if max_response_bytes is not None:
            options.limits.max_response_bytes = max_response_bytes
        if max_parts is not None:
            options.limits.semantic.max_parts = max_parts
        provider = bx.SchemaProvider(descriptor, options)
        request = request_for(provider, "hi", mode=bx.ProviderMode.Stream if streamed else bx.ProviderMode.Collect)
        observer = Recorder() if observed else None
        request.on_event = observer
        try:
            outcome, error = provider.invoke(request), None
        except bx.ProviderOutcomeError as failed:
            outcome, error = failed.outcome, failed
        return outcome, error, observer


@pytest.mark.parametrize("server, family, name, read", CASES)
def test_a_recorded_reply_is_read_as_its_server_meant_it(server, family, name, read):
    outcome, error, observer = replayed(server, family, name)

    events = observer.kinds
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

    outcome, error, observer = replayed(server, family, "stream", with_heartbeat)

    expected, _, expected_observer = replayed(server, family, "stream")
    assert error is None
    assert (outcome.text, outcome.completion.stop.raw, observer.kinds) == (
        expected.text, expected.completion.stop.raw, expected_observer.kinds)


# What relays and event-stream servers send before a stream's first event, after its last or
# between two: a keep-alive comment (sse-starlette's own, with the time), a reconnection time, an
# event id, or a ping event, which passes as RawWire whatever its data: the messages API's own JSON,
# or the time as older sse-starlette releases send it. (What is sent, the ping's payload or None
# for what is no event.)
KEEP_ALIVES = {
    "comment": (b": keep-alive\n\n", None),
    "relay-ping-comment": (b": ping - 2026-01-01 00:00:00.000000\r\n\r\n", None),
    "retry": (b"retry: 3000\n\n", None),
    "id": (b"id: 0\n\n", None),
    "ping-event": (b'event: ping\ndata: {"type": "ping"}\n\n', {"type": "ping"}),
    "timestamp-ping-event": (b"event: ping\ndata: 2026-12-16 13:24:47.025266\r\n\r\n", "2026-12-16 13:24:47.025266"),
}
KEEP_ALIVE_PLACES = {
    "before-the-first-event": lambda body, keep_alive: keep_alive + body,
    "after-the-first-event": lambda body, keep_alive: body.replace(b"\n\n", b"\n\n" + keep_alive, 1),
    "after-the-last-event": lambda body, keep_alive: body + keep_alive,
}


@pytest.mark.parametrize("place", KEEP_ALIVE_PLACES.values(), ids=KEEP_ALIVE_PLACES.keys())
@pytest.mark.parametrize("keep_alive, payload", KEEP_ALIVES.values(), ids=KEEP_ALIVES.keys())
@pytest.mark.parametrize("server, family", STREAMS, ids=[f"{server}-{family}" for server, family in STREAMS])
def test_a_keep_alive_anywhere_in_a_stream_is_passed_over(server, family, keep_alive, payload, place):
    recording = recording_of(server, family, "stream")

    outcome, error, observer = replayed(server, family, "stream",
                                        dataclasses.replace(recording, body=place(recording.body, keep_alive)))

    expected, _, expected_observer = replayed(server, family, "stream")
    pings = [event for event in observer.events if event.kind == "RawWire" and event.value.type == "ping"]
    assert error is None
    assert [ping.value.payload for ping in pings] == ([] if payload is None else [payload])
    others = [event.kind for event in observer.events if all(event is not ping for ping in pings)]
    assert (outcome.text, outcome.completion.stop.raw, others) == (
        expected.text, expected.completion.stop.raw, expected_observer.kinds)
    if pings and place is KEEP_ALIVE_PLACES["before-the-first-event"]:
        assert observer.events[0] is pings[0]
    if pings and place is KEEP_ALIVE_PLACES["after-the-last-event"]:
        assert observer.events[-1] is pings[0]


PINGS = ["ping-event", "timestamp-ping-event"]


@pytest.mark.parametrize("ping", PINGS)
@pytest.mark.parametrize("server, family", STREAMS, ids=[f"{server}-{family}" for server, family in STREAMS])
def test_a_stream_that_broke_after_pings_alone_produced_no_output(server, family, ping):
    recording = dataclasses.replace(recording_of(server, family, "stream"), body=KEEP_ALIVES[ping][0],
                                    broken_off=True)

    outcome, _, observer = replayed(server, family, "stream", recording)

    failure = outcome.failure.error
    assert (failure.kind, failure.retry_safety) == (Kind.Transport, bx.ProviderRetrySafety.PossiblyAccepted)
    assert observer.kinds == ["RawWire", "Fail"]


# -- long replies and long generations

# 4 MiB. A responses stream repeats the whole text in four closing events: some 21 MB on the wire.
LONG_TEXT = "0123456789abcde\n" * 262_144
READS = {tuple(param.values[:3]): param.values[3] for param in CASES}
LONG_REPLIES = [(family, name, READS["litellm", family, name].text) for server, family in STREAMS
                if server == "litellm" for name in ("plain", "stream")]
# Where each family's stream carries a piece of the reply's text.
DELTA_TEXT = {
    "openai.chat": ("choices", 0, "delta", "content"),
    "openai.responses": ("delta",),
    "anthropic.messages": ("delta", "text"),
    "google.generate": ("candidates", 0, "content", "parts", 0, "text"),
    "google.interactions": ("delta", "text"),
}


def delta_text(event, family):
    """The piece of the reply's text that a stream's event carries; None when it carries none."""
    for key in DELTA_TEXT[family]:
        try:
            event = event[key]
        except (KeyError, IndexError, TypeError):
            return None
    return event if isinstance(event, str) else None


def with_delta_text(event, family, piece):
    *path, last = DELTA_TEXT[family]
    event = json.loads(json.dumps(event))
    owner = event
    for key in path:
        owner = owner[key]
    owner[last] = piece
    return event


def parsed(block):
    """A stream's event as its lines ahead of the data and its data as JSON; a block that holds no
    JSON as it is."""
    head, found, data = block.partition(b"data: ")
    return (head, json.loads(data)) if found and data.startswith(b"{") else block


def written(head, event):
    return head + b"data: " + json.dumps(event).encode()


def last_text_at(events, family):
    """Where the last of a stream's parsed events that carries a piece of the reply's text is."""
    return max(at for at, event in enumerate(events)
               if isinstance(event, tuple) and delta_text(event[1], family) is not None)


def lengthened(recording, family, text, more, piece_size=60_000):
    """The recording with `more` added to the reply's text `text`: to every whole copy of it and, in
    a stream, as further events of `piece_size` characters each after the last one that carries
    text."""
    def grown(value):
        if value == text:
            return text + more
        if isinstance(value, dict):
            return {key: grown(member) for key, member in value.items()}
        if isinstance(value, list):
            return [grown(member) for member in value]
        return value

    if not recording.body.startswith((b"data:", b"event:")):
        return dataclasses.replace(recording, body=json.dumps(grown(json.loads(recording.body))).encode())

    events = [parsed(block) for block in recording.body.split(b"\n\n")]
    last = last_text_at(events, family)
    head, delta = events[last]
    pieces = [more[at:at + piece_size] for at in range(0, len(more), piece_size)]
    written_pieces = {piece: written(head, with_delta_text(delta, family, piece)) for piece in set(pieces)}

    def rewritten(event):
        return written(event[0], grown(event[1])) if isinstance(event, tuple) else event

    blocks = ([rewritten(event) for event in events[:last + 1]] + [written_pieces[piece] for piece in pieces]
              + [rewritten(event) for event in events[last + 1:]])
    return dataclasses.replace(recording, body=b"\n\n".join(blocks))


@pytest.mark.parametrize("family, name, text", LONG_REPLIES, ids=[f"{f}-{n}" for f, n, _ in LONG_REPLIES])
def test_a_stream_reads_a_reply_as_long_as_a_collected_call_reads(family, name, text):
    recording = lengthened(recording_of("litellm", family, name), family, text, LONG_TEXT)

    outcome, error, observer = replayed("litellm", family, name, recording)

    assert error is None and outcome.text == text + LONG_TEXT
    assert observer.kinds[-1:] == (["Commit"] if name == "stream" else [])


@pytest.mark.parametrize("family, name, text", LONG_REPLIES, ids=[f"{f}-{n}" for f, n, _ in LONG_REPLIES])
def test_a_reply_past_the_response_bound_fails_collected_and_streamed(family, name, text):
    recording = lengthened(recording_of("litellm", family, name), family, text, LONG_TEXT)
    bound = len(LONG_TEXT) - 100_000

    outcome, error, _ = replayed("litellm", family, name, recording, max_response_bytes=bound)

    assert outcome.failure.error.kind == Kind.ResourceLimit
    assert str(error) in (f"The provider's reply is larger than {bound} bytes",
                          f"The event stream sent a line longer than the limit of {bound} bytes")


# A long generation, one token per event as servers stream it: a stream far longer than 16 MiB whose
# reply stays well under the response bound.
TOKEN = "to"
TOKENS = 200_000


def long_generation(server, family):
    text = READS[server, family, "stream"].text
    recording = lengthened(recording_of(server, family, "stream"), family, text, TOKEN * TOKENS, len(TOKEN))
    return recording, text


@pytest.mark.parametrize("server, family", STREAMS, ids=[f"{server}-{family}" for server, family in STREAMS])
def test_a_long_generation_streams_in_every_family(server, family):
    recording, text = long_generation(server, family)
    assert len(recording.body) > 16 * 2**20

    outcome, error, _ = replayed(server, family, "stream", recording, observed=False)

    assert error is None and outcome.text == text + TOKEN * TOKENS


@pytest.mark.parametrize("server, family", STREAMS, ids=[f"{server}-{family}" for server, family in STREAMS])
def test_a_long_generation_past_the_response_bound_fails(server, family):
    recording, _ = long_generation(server, family)
    bound = TOKENS  # half the text the tokens make

    outcome, error, _ = replayed(server, family, "stream", recording, max_response_bytes=bound, observed=False)

    assert outcome.failure.error.kind == Kind.ResourceLimit
    assert str(error) == f"The provider's reply is larger than {bound} bytes"


# -- what a stream's decoder keeps besides its parts

PAD = "x" * 100
GROWING_EVENTS = 1000
KEPT_BOUND = 16384
# Events a hostile server could send for as long as a stream runs, each leaving the decoder some
# 100 bytes more to keep outside the parts it opens: fresh member names, items or steps that open
# no part, list entries.
KEPT_GROWTH = {
    "chat-envelope-names": ("openai.chat", lambda at: {"object": "chat.completion.chunk", "choices": [],
                                                       f"x{at}": PAD}),
    "chat-message-names": ("openai.chat", lambda at: {"object": "chat.completion.chunk",
                                                      "choices": [{"index": 0, "delta": {f"x{at}": PAD}}]}),
    "chat-tool-call-names": ("openai.chat", lambda at: {
        "object": "chat.completion.chunk",
        "choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "function": {f"x{at}": PAD}}]}}]}),
    "responses-message-items": ("openai.responses", lambda at: {
        "type": "response.output_item.added", "output_index": 100 + at,
        "item": {"type": "message", "content": [], "x": PAD}}),
    "messages-citations": ("anthropic.messages", lambda at: {
        "type": "content_block_delta", "index": 0, "delta": {"type": "citations_delta", "citation": {"x": PAD}}}),
    "messages-envelope-names": ("anthropic.messages", lambda at: {"type": "message_delta", "delta": {f"x{at}": PAD}}),
    "messages-usage-names": ("anthropic.messages", lambda at: {"type": "message_delta", "delta": {},
                                                               "usage": {f"x{at}": PAD}}),
    "generate-envelope-names": ("google.generate", lambda at: {f"x{at}": PAD}),
    "generate-wire-parts": ("google.generate", lambda at: {
        "candidates": [{"content": {"role": "model", "parts": [{"text": "", "x": PAD}]}}]}),
    "interactions-empty-steps": ("google.interactions", lambda at: {
        "event_type": "step.start", "index": 100 + at, "step": {"type": "model_output", "content": [], "x": PAD}}),
    "interactions-unnamed-calls": ("google.interactions", lambda at: {
        "event_type": "content.start", "index": 100 + at, "content": {"type": "function_call", "x": PAD}}),
    "interactions-summary-entries": ("google.interactions", lambda at: {
        "event_type": "content.delta", "index": 0, "delta": {"type": "thought_summary", "content": {"x": PAD}}}),
    "interactions-call-names": ("google.interactions", lambda at: {
        "event_type": "content.delta", "index": 0, "delta": {"type": "function_call", f"x{at}": PAD}}),
}


def with_events_before_the_last_text(recording, family, events):
    """The stream `recording` with `events` sent ahead of its last event that carries text."""
    blocks = recording.body.split(b"\n\n")
    last = last_text_at([parsed(block) for block in blocks], family)
    added = [written(b"", event) for event in events]
    return dataclasses.replace(recording, body=b"\n\n".join(blocks[:last] + added + blocks[last:]))


@pytest.mark.parametrize("family, event", KEPT_GROWTH.values(), ids=KEPT_GROWTH.keys())
def test_what_a_stream_keeps_besides_its_parts_is_bounded_with_the_reply(family, event):
    recording = recording_of("litellm", family, "stream")
    hostile = with_events_before_the_last_text(recording, family, [event(at) for at in range(GROWING_EVENTS)])

    _, error, _ = replayed("litellm", family, "stream", recording, max_response_bytes=KEPT_BOUND, observed=False)
    outcome, hostile_error, _ = replayed("litellm", family, "stream", hostile, max_response_bytes=KEPT_BOUND,
                                         observed=False)

    assert error is None
    assert outcome.failure.error.kind == Kind.ResourceLimit
    assert str(hostile_error) == f"The provider's reply is larger than {KEPT_BOUND} bytes"


MAX_PARTS = 8
# Events each opening a part at a fresh index, item or block: what the decoder keeps for each is
# bounded by the parts of a message.
FRESH_PARTS = {
    "chat-tool-calls": ("openai.chat", lambda at: {
        "object": "chat.completion.chunk",
        "choices": [{"index": 0, "delta": {"tool_calls": [{"index": at, "id": f"c{at}", "function": {"name": "f"}}]}}]}),
    "responses-items": ("openai.responses", lambda at: {
        "type": "response.output_item.added", "output_index": 100 + at,
        "item": {"type": "function_call", "call_id": f"c{at}", "name": "f"}}),
    "responses-content-parts": ("openai.responses", lambda at: {
        "type": "response.content_part.added", "output_index": 0, "content_index": 100 + at,
        "part": {"type": "output_text"}}),
    "messages-blocks": ("anthropic.messages", lambda at: {
        "type": "content_block_start", "index": 100 + at, "content_block": {"type": "text", "text": ""}}),
    "generate-calls": ("google.generate", lambda at: {
        "candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": "f", "args": {}}}]}}]}),
    "interactions-contents": ("google.interactions", lambda at: {
        "event_type": "content.start", "index": 100 + at, "content": {"type": "text"}}),
}


@pytest.mark.parametrize("family, event", FRESH_PARTS.values(), ids=FRESH_PARTS.keys())
def test_a_stream_of_fresh_parts_is_bounded_by_the_parts_of_a_message(family, event):
    recording = recording_of("litellm", family, "stream")
    hostile = with_events_before_the_last_text(recording, family, [event(at) for at in range(GROWING_EVENTS)])

    outcome, error, _ = replayed("litellm", family, "stream", hostile, observed=False, max_parts=MAX_PARTS)

    assert outcome.failure.error.kind == Kind.ResourceLimit
    assert str(error) == f"A message has more than {MAX_PARTS} parts"


UNREAD = "x" * 2000
UNREAD_PARTS = 20  # some 40 KB of unread members: well past KEPT_BOUND, well within the parts of a message
# Events that open (or close) a part at a fresh index, item or block, each with a large member the
# decoder does not read: the copy of the event's wire form it keeps beside the part counts with
# the reply.
UNREAD_MEMBERS = {
    "chat-tool-calls": ("openai.chat", lambda at: [{
        "object": "chat.completion.chunk",
        "choices": [{"index": 0, "delta": {"tool_calls": [{"index": at, "id": f"c{at}", "function": {"name": "f"},
                                                           "x": UNREAD}]}}]}]),
    "responses-content-parts": ("openai.responses", lambda at: [
        {"type": "response.content_part.added", "output_index": 0, "content_index": 100 + at,
         "part": {"type": "output_text"}},
        {"type": "response.content_part.done", "output_index": 0, "content_index": 100 + at,
         "part": {"type": "output_text", "text": "", "x": UNREAD}}]),
    "responses-items": ("openai.responses", lambda at: [
        {"type": "response.output_item.added", "output_index": 100 + at, "item": {"type": "web_search_call"}},
        {"type": "response.output_item.done", "output_index": 100 + at,
         "item": {"type": "web_search_call", "x": UNREAD}}]),
    "messages-blocks": ("anthropic.messages", lambda at: [{
        "type": "content_block_start", "index": 100 + at, "content_block": {"type": "text", "text": "", "x": UNREAD}}]),
    "generate-calls": ("google.generate", lambda at: [{
        "candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": "f", "args": {}},
                                                                 "x": UNREAD}]}}]}]),
    "interactions-contents": ("google.interactions", lambda at: [{
        "event_type": "content.start", "index": 100 + at, "content": {"type": "text", "x": UNREAD}}]),
}


@pytest.mark.parametrize("family, events", UNREAD_MEMBERS.values(), ids=UNREAD_MEMBERS.keys())
def test_what_a_stream_keeps_of_the_events_that_open_or_close_its_parts_is_bounded_with_the_reply(family, events):
    recording = recording_of("litellm", family, "stream")
    hostile = with_events_before_the_last_text(
        recording, family, [event for at in range(UNREAD_PARTS) for event in events(at)])

    outcome, error, _ = replayed("litellm", family, "stream", hostile, max_response_bytes=KEPT_BOUND, observed=False)

    assert outcome.failure.error.kind == Kind.ResourceLimit
    assert str(error) == f"The provider's reply is larger than {KEPT_BOUND} bytes"


@pytest.mark.parametrize("family", [family for server, family in STREAMS if server == "litellm"])
def test_the_text_a_closing_event_repeats_counts_once(family):
    """A responses stream repeats its text in the events that close its part, item and response,
    and the other families may repeat what a part's opening event hands on: that is kept beside
    the part, but counted once, so a reply streams within the bound its collected form needs."""
    text = READS["litellm", family, "stream"].text
    recording = lengthened(recording_of("litellm", family, "stream"), family, text, LONG_TEXT)

    outcome, error, _ = replayed("litellm", family, "stream", recording,
                                 max_response_bytes=len(json.dumps(LONG_TEXT)) + 100_000, observed=False)

    assert error is None and outcome.text == text + LONG_TEXT


def obfuscation(at):
    """A member whose length changes from event to event, as the padding some services add to each
    event to hide the length of its text."""
    return {"obfuscation": "x" * (100 if at % 2 else 1)}


# Events that replace a member the decoder keeps with a value of another length each time.
KEPT_REPLACED = {
    "chat-envelope": ("openai.chat", lambda at: {"object": "chat.completion.chunk", "choices": [],
                                                 **obfuscation(at)}),
    "messages-envelope": ("anthropic.messages", lambda at: {"type": "message_delta", "delta": obfuscation(at)}),
    "generate-envelope": ("google.generate", obfuscation),
}


@pytest.mark.parametrize("family, event", KEPT_REPLACED.values(), ids=KEPT_REPLACED.keys())
def test_a_member_each_event_replaces_counts_once_at_its_latest_size(family, event):
    recording = recording_of("litellm", family, "stream")
    padded = with_events_before_the_last_text(recording, family, [event(at) for at in range(GROWING_EVENTS)])

    outcome, error, _ = replayed("litellm", family, "stream", padded, max_response_bytes=KEPT_BOUND, observed=False)

    expected, _, _ = replayed("litellm", family, "stream")
    assert error is None and outcome.text == expected.text


def test_a_streamed_run_of_text_is_one_wire_part_as_in_a_collected_reply():
    """Each chunk of a generate-content stream brings its piece of the text as a part of its own;
    the message the stream assembles joins them, as the collected reply of the same text is."""
    streamed, _, _ = replayed("litellm", "google.generate", "stream")
    collected, _, _ = replayed("litellm", "google.generate", "plain")
    assert streamed.text == collected.text
    assert streamed.messages[0].wire_output == collected.messages[0].wire_output
