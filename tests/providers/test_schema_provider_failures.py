"""How a SchemaProvider call fails: HTTP errors, deadlines, cancellation, malformed and cut-off
replies and the runtime's limits each raise ProviderOutcomeError carrying the failure outcome
(with what arrived before) and the failure's cause. Retries follow the request's retry policy.
Other Python threads run while a call waits."""

import json
import socket
import threading
import time

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, RecordedResponse, ScriptedReply, ScriptedToolCall, Usage
from fixtures.provider_requests import Recorder, request_for

KEY = "sk-loopback-secret"
MODES = [bx.ProviderMode.Collect, bx.ProviderMode.Stream]
MODE_IDS = ["collect", "stream"]
Kind = bx.ProviderErrorKind
Retry = bx.ProviderRetryClass
Safety = bx.ProviderRetrySafety


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def schema_provider(server, base_url=None, **option_values):
    members = {"base_url": base_url} if base_url else {}
    descriptor = bx.load_provider_descriptor(server.descriptor_source(**members))
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    for name, value in option_values.items():
        setattr(options, name, value)
    return bx.SchemaProvider(descriptor, options)


@pytest.fixture
def provider(server):
    return schema_provider(server)


def failed_call(provider, request):
    with pytest.raises(bx.ProviderOutcomeError) as raised:
        provider.invoke(request)
    return raised.value


def retry_policy(**fields):
    policy = bx.ProviderRetryPolicy()
    policy.enabled = True
    policy.base_delay_ms = 10
    policy.max_delay_ms = 200
    for name, value in fields.items():
        setattr(policy, name, value)
    return policy


# -- HTTP errors


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("status, kind, retry, safety, vendor_code", [
    (400, Kind.InvalidRequest, Retry.Never, Safety.RejectedBeforeOutput, "invalid_request_error"),
    (401, Kind.Authentication, Retry.Never, Safety.RejectedBeforeOutput, "authentication_error"),
    (429, Kind.RateLimited, Retry.AfterReset, Safety.RejectedBeforeOutput, "rate_limit_error"),
    (500, Kind.RemoteFailure, Retry.Transient, Safety.PossiblyAccepted, "server_error"),
    (503, Kind.Overloaded, Retry.Transient, Safety.RejectedBeforeOutput, "server_error"),
])
def test_an_http_error_raises_with_its_classified_failure(server, provider, mode, status, kind, retry, safety,
                                                          vendor_code):
    server.enqueue(ScriptedReply(status=status, error_message="scripted failure"))
    error = failed_call(provider, request_for(provider, "hi", mode=mode))

    assert type(error) is bx.ProviderOutcomeError
    failure = error.outcome.failure
    assert (failure.error.kind, failure.error.retry_class, failure.error.retry_safety) == (kind, retry, safety)
    assert (failure.error.http_status, failure.error.vendor_code) == (status, vendor_code)
    assert str(error) == failure.error.safe_message == f"The provider answered HTTP {status}: scripted failure"
    assert isinstance(error.cause, RuntimeError) and error.__cause__ is error.cause
    assert failure.partial.messages == [] and error.outcome.text == ""
    assert (failure.error.attempt.attempts, failure.error.attempt.response_head_seen) == (1, True)


def test_redirects_are_not_followed(server, provider):
    with ModelServer() as elsewhere:
        server.enqueue(ScriptedReply(status=307, headers={"Location": elsewhere.base_url + "/chat/completions"}))
        error = failed_call(provider, request_for(provider, "hi"))
        assert elsewhere.requests == []
    assert "HTTP 307" in str(error) and "not followed" in str(error)
    assert error.outcome.failure.error.retry_class == Retry.Never


def test_the_api_key_stays_out_of_every_error_text(server, provider):
    server.enqueue(ScriptedReply(status=401, error_message=f"Incorrect API key provided: {KEY}."))
    error = failed_call(provider, request_for(provider, "hi"))
    texts = [str(error), repr(error), str(error.cause), error.outcome.failure.error.safe_message, repr(provider)]
    assert [text for text in texts if KEY in text] == []
    assert str(error) == "The provider answered HTTP 401: Incorrect API key provided: [redacted]."


LITELLM_STREAM_START = (b'data: {"error": {"message": "Error processing stream start", "type": "None", '
                        b'"param": "None", "code": "500"}}\n\n')
BAD_GATEWAY = (b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
               b"<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n")


def answering_with(status, content_type, body):
    """A reply whose error body is not the family's own."""
    return ScriptedReply(recorded=RecordedResponse(status, "Error", [("Content-Type", content_type)], body,
                                                   chunked=False))


@pytest.mark.parametrize("status, content_type, body, words", [
    (500, "text/event-stream", LITELLM_STREAM_START, "Error processing stream start"),
    (404, "application/json", b'{"detail": "Not Found"}', "Not Found"),
    (404, "application/json", b'{"error": "model not found"}', "model not found"),
    (404, "text/plain", b"404 page not found\n", "404 page not found"),
    (502, "text/html", BAD_GATEWAY, "<html> <head><title>502 Bad Gateway</title></head> <body> "
                                    "<center><h1>502 Bad Gateway</h1></center> </body> </html>"),
    (500, "application/json", b'{"error": {"code": 500}}', '{"error": {"code": 500}}'),
    (401, "text/plain", f"No such key:\t{KEY}\x07".encode(), "No such key: [redacted]"),
    (500, "text/plain", b"x" * 5000, "x" * 300 + "..."),
], ids=["sse-framed", "detail", "error-text", "plain-text", "html", "json-without-message", "key-and-controls",
        "long"])
def test_an_error_body_in_another_shape_shows_the_servers_words(server, provider, status, content_type, body, words):
    server.enqueue(answering_with(status, content_type, body))
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    assert str(error) == error.outcome.failure.error.safe_message == f"The provider answered HTTP {status}: {words}"
    assert error.outcome.failure.error.http_status == status


# What relays and event-stream servers send ahead of a stream's first event.
STREAM_OPENINGS = {
    "none": b"",
    "keep-alive-comment": b": keep-alive\n\n",
    "relay-ping-comment": b": ping - 2026-01-01 00:00:00.000000\r\n\r\n",
    "retry": b"retry: 3000\n\n",
    "id": b"id: 0\n",
    "ping-event": b'event: ping\ndata: {"type": "ping"}\n\n',
}


@pytest.mark.parametrize("opening", STREAM_OPENINGS.values(), ids=STREAM_OPENINGS.keys())
@pytest.mark.parametrize("family, vendor_code", [
    ("openai.chat", "500"), ("openai.responses", "500"), ("anthropic.messages", ""), ("google.generate", ""),
    ("google.interactions", ""),
])
def test_an_error_framed_as_an_event_stream_is_read_in_every_family(server, family, vendor_code, opening):
    server.enqueue(answering_with(500, "text/event-stream", opening + LITELLM_STREAM_START))
    provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source(family)),
                                 bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000))
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    assert str(error) == "The provider answered HTTP 500: Error processing stream start"
    assert error.outcome.failure.error.vendor_code == vendor_code


FAMILIES = ["openai.chat", "openai.responses", "anthropic.messages", "google.generate", "google.interactions"]
# A key as some services issue them, with a slash and dashes: JSON may write either escaped.
SLASHED_KEY = "sk-proj/7Qx-loopback"
KEY_SPELLINGS = {
    "as-written": SLASHED_KEY,
    "slash-escaped": SLASHED_KEY.replace("/", "\\/"),
    "dash-as-code": SLASHED_KEY.replace("-", "\\u002d"),
    "every-character-as-code": "".join(f"\\u{ord(c):04x}" for c in SLASHED_KEY),
    "upper-case-hex": "".join(f"\\u{ord(c):04X}" if c in "/-Q" else c for c in SLASHED_KEY),
}
# Where a key may stand in an error body: in a body shown as it is (it has no message), and in a
# message that quotes JSON text.
KEY_PLACES = {
    "raw-body": lambda spelled: f'{{"denied": "{spelled}"}}'.encode(),
    "quoted-in-message": lambda spelled: json.dumps({"message": f'no such key: {{"key": "{spelled}"}}'}).encode(),
}


@pytest.mark.parametrize("place", KEY_PLACES.values(), ids=KEY_PLACES.keys())
@pytest.mark.parametrize("spelled", KEY_SPELLINGS.values(), ids=KEY_SPELLINGS.keys())
@pytest.mark.parametrize("family", FAMILIES)
def test_the_api_key_is_redacted_however_the_body_spells_it(server, family, spelled, place):
    provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source(family)),
                                 bx.ProviderRuntimeOptions(api_key=SLASHED_KEY, default_timeout_ms=5000))
    server.enqueue(answering_with(401, "application/json", place(spelled)))
    request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
    request.on_event = Recorder()
    error = failed_call(provider, request)

    failure = error.outcome.failure.error
    fail_event = request.on_event.events[-1]
    texts = [str(error), repr(error), str(error.cause), repr(error.cause), failure.safe_message,
             failure.vendor_code, repr(failure), fail_event.value.error.safe_message, repr(fail_event.value)]
    assert [text for text in texts if spelled in text or SLASHED_KEY in text or "7Qx" in text] == []
    assert "[redacted]" in str(error)


NO_SUCH_KEY = {"message": "no such key", "type": "authentication_error"}


def events_of(*events):
    return "".join(f"data: {json.dumps(event)}\n\n" for event in events).encode()


# What the page on the schema provider says each family's vendor code is, in error bodies and in
# failures a reply or a stream reports.
@pytest.mark.parametrize("family, mode, status, body, vendor_code", [
    ("openai.chat", "collect", 401, {"error": {**NO_SUCH_KEY, "code": 401}}, "401"),
    ("openai.responses", "collect", 401, {"error": {**NO_SUCH_KEY, "code": 401}}, "401"),
    ("openai.chat", "collect", 401, {"error": {**NO_SUCH_KEY, "code": "invalid_api_key"}}, "invalid_api_key"),
    ("openai.responses", "collect", 401, {"error": {**NO_SUCH_KEY, "code": "invalid_api_key"}}, "invalid_api_key"),
    ("openai.chat", "collect", 401, {"error": {**NO_SUCH_KEY, "code": None}}, "authentication_error"),
    ("openai.responses", "collect", 401, {"error": {**NO_SUCH_KEY, "code": None}}, "authentication_error"),
    ("openai.chat", "stream", 200, events_of({"error": {**NO_SUCH_KEY, "code": 401}}), "401"),
    ("openai.responses", "collect", 200, {"id": "r", "status": "failed", "error": {"message": "m", "code": 500}},
     "500"),
    ("openai.responses", "stream", 200, events_of({"type": "error", "code": 429, "message": "slow down"}), "429"),
    ("openai.responses", "stream", 200,
     events_of({"type": "response.failed", "response": {"status": "failed", "error": {"code": 500, "message": "m"}}}),
     "500"),
    ("anthropic.messages", "collect", 401,
     {"type": "error", "error": {"type": "authentication_error", "message": "no such key"}}, "authentication_error"),
    ("google.generate", "collect", 401, {"error": {"code": 401, "message": "m", "status": "UNAUTHENTICATED"}},
     "UNAUTHENTICATED"),
    ("google.generate", "collect", 401, {"error": {"code": 401, "message": "m"}}, "401"),
    ("google.interactions", "collect", 401, {"error": {"code": 401, "message": "m", "status": "UNAUTHENTICATED"}},
     "UNAUTHENTICATED"),
    ("google.interactions", "collect", 401, {"error": {"code": 401, "message": "m"}}, "401"),
])
def test_each_family_reads_the_vendor_code_its_page_names(server, family, mode, status, body, vendor_code):
    provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source(family)),
                                 bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000))
    content_type, data = ("text/event-stream", body) if mode == "stream" else ("application/json",
                                                                               json.dumps(body).encode())
    server.enqueue(answering_with(status, content_type, data))
    error = failed_call(provider, request_for(provider, "hi", mode=getattr(bx.ProviderMode, mode.capitalize())))
    assert error.outcome.failure.error.vendor_code == vendor_code


@pytest.mark.parametrize("body, words", [
    (b"", None),
    (b" \r\n", None),
    (f"denied: {KEY} is unknown".encode(), "denied:"),
    (b"denied: sk\\u002dloopback-secret is unknown", "denied:"),
    (b"denied: \\u0073\\u006b-loopback-secret is unknown", "denied:"),
], ids=["empty", "blank", "key-cut-by-the-limit", "escaped-key-cut-in-an-escape", "escaped-key-cut-after-escapes"])
def test_an_error_body_says_no_more_than_it_holds(server, body, words):
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    options.limits.max_error_bytes = len("denied: sk-loo")  # cuts the key after its sixth byte
    provider = bx.SchemaProvider(descriptor, options)
    server.enqueue(answering_with(401, "text/plain", body))
    error = failed_call(provider, request_for(provider, "hi"))
    assert str(error) == "The provider answered HTTP 401" + (f": {words}" if words else "")


def test_an_endpoint_nobody_listens_on_fails_before_anything_is_sent(server):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    provider = schema_provider(server, base_url=f"http://127.0.0.1:{closed_port}/v1")
    error = failed_call(provider, request_for(provider, "hi"))
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_class, failure.retry_safety) == (Kind.Transport, Retry.Transient, Safety.NotSent)
    assert failure.attempt.request_may_have_left is False
    assert isinstance(error.cause, RuntimeError)


def answer_with_garbage(listener):
    connection, _ = listener.accept()
    with connection:
        received = b""
        while b"\r\n\r\n" not in received:
            received += connection.recv(65536)
        connection.sendall(b"garbage\r\n\r\n")


def test_a_reply_that_is_no_http_fails_as_a_request_that_may_have_left(server):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)  # the thread ends even if no request comes
        answering = threading.Thread(target=answer_with_garbage, args=(listener,))
        answering.start()
        provider = schema_provider(server, base_url=f"http://127.0.0.1:{listener.getsockname()[1]}/v1")
        error = failed_call(provider, request_for(provider, "hi"))
        answering.join()
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_safety) == (Kind.Transport, Safety.PossiblyAccepted)
    assert failure.attempt.request_may_have_left is True


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_a_request_dropped_on_a_kept_alive_connection_is_not_sent_again(server, provider, mode):
    provider.invoke(request_for(provider, "first"))  # leaves its connection open for the next call
    server.enqueue(ScriptedReply(dropped=True))
    error = failed_call(provider, request_for(provider, "second", mode=mode))
    assert len(server.requests) == 2
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_safety) == (Kind.Transport, Safety.PossiblyAccepted)
    assert failure.attempt.request_may_have_left is True


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("kept_alive", [False, True], ids=["new-connection", "kept-alive"])
def test_a_dropped_request_says_the_provider_may_have_acted_on_it(server, provider, mode, kept_alive):
    if kept_alive:
        provider.invoke(request_for(provider, "first"))
    server.enqueue(ScriptedReply(dropped=True))
    error = failed_call(provider, request_for(provider, "second", mode=mode))
    assert str(error) == ("The connection to the provider broke after the request was sent, "
                          "so the provider may have acted on it")
    assert isinstance(error.cause, RuntimeError) and str(error.cause) != ""


# -- deadlines and cancellation


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_a_call_past_its_deadline_raises_deadline_exceeded(server, provider, mode):
    server.enqueue(ScriptedReply(text="too late", delay_s=3.0))
    request = request_for(provider, "hi", mode=mode)
    request.timeout_ms = 150
    started = time.monotonic()
    error = failed_call(provider, request)
    assert time.monotonic() - started < 2.0
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_safety) == (Kind.DeadlineExceeded, Safety.PossiblyAccepted)
    assert isinstance(error.cause, RuntimeError) and "deadline" in str(error.cause)


def test_without_a_deadline_the_options_default_timeout_bounds_a_call(server):
    provider = schema_provider(server, default_timeout_ms=150)
    server.enqueue(ScriptedReply(delay_s=3.0))
    error = failed_call(provider, request_for(provider, "hi"))
    assert error.outcome.failure.error.kind == Kind.DeadlineExceeded


@pytest.mark.parametrize("default_timeout_ms", [10**13, 2**63 - 1])
def test_a_default_timeout_beyond_the_clocks_range_sets_no_deadline(server, default_timeout_ms):
    provider = schema_provider(server, default_timeout_ms=default_timeout_ms)
    server.enqueue(ScriptedReply(text="in time"))
    assert provider.invoke(request_for(provider, "hi")).text == "in time"


def test_a_stream_past_its_deadline_keeps_what_arrived(server, provider):
    server.enqueue(ScriptedReply(text="abcdefghijklmnop", chunk_delay_s=0.2))
    request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
    request.timeout_ms = 500
    error = failed_call(provider, request)
    failure = error.outcome.failure
    assert (failure.error.kind, failure.error.retry_safety) == (Kind.DeadlineExceeded, Safety.OutputObserved)
    assert error.outcome.text.startswith("abcd") and error.outcome.text != "abcdefghijklmnop"
    assert failure.partial.stop is None


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_cancelling_a_call_in_flight_ends_it_at_once(server, provider, mode):
    server.enqueue(ScriptedReply(text="never", delay_s=5.0))
    request = request_for(provider, "hi", mode=mode)
    request.cancel_token = bx.CancelToken()
    threading.Timer(0.1, request.cancel_token.cancel).start()
    started = time.monotonic()
    error = failed_call(provider, request)
    assert time.monotonic() - started < 2.0
    assert error.outcome.failure.error.kind == Kind.Cancelled
    assert isinstance(error.cause, RuntimeError) and str(error.cause) == "The provider call was cancelled"


def test_cancelling_while_waiting_to_retry_ends_the_call(server, provider):
    server.enqueue(ScriptedReply(status=503))
    request = request_for(provider, "hi")
    request.retry = retry_policy(base_delay_ms=5000, max_delay_ms=5000)
    request.timeout_ms = 20000  # room for the wait
    request.cancel_token = bx.CancelToken()
    threading.Timer(0.2, request.cancel_token.cancel).start()
    started = time.monotonic()
    error = failed_call(provider, request)
    assert time.monotonic() - started < 2.0
    assert str(error) == "The provider call was cancelled while it waited to retry"
    assert len(server.requests) == 1


# -- replies that cannot be read


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_a_malformed_reply_is_protocol_corrupt(server, provider, mode):
    server.enqueue(ScriptedReply(text="abcdefgh", malformed=True))
    error = failed_call(provider, request_for(provider, "hi", mode=mode))
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_class) == (Kind.ProtocolCorrupt, Retry.Never)
    assert str(error).startswith("The provider's reply is malformed: ")
    assert isinstance(error.cause, RuntimeError) and "not valid JSON" in str(error.cause)


def test_a_stream_cut_short_is_truncated_with_what_arrived(server, provider):
    # events: the role, "abcd", "efgh", the tool call opening, its first arguments, ...
    server.enqueue(ScriptedReply(text="abcdefgh", tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')],
                                 cut_after_events=5))
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    failure = error.outcome.failure
    assert (failure.error.kind, failure.error.retry_class, failure.error.retry_safety) == (
        Kind.Truncated, Retry.Transient, Safety.OutputObserved)
    text, call = failure.partial.messages[0].parts
    assert text.value == "abcdefgh"
    assert isinstance(call, bx.InvalidToolCall)
    assert (call.id, call.raw_fragment, call.reason) == ("call-1", '{"ci', bx.InvalidToolCallReason.Truncated)
    assert failure.partial.stop is None


def test_an_error_event_in_a_stream_is_a_remote_failure(server, provider):
    server.enqueue(ScriptedReply(text="abcdefgh", fail_after_events=2, error_message="overloaded mid-way"))
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    failure = error.outcome.failure
    assert failure.error.kind == Kind.RemoteFailure
    assert str(error) == "The provider reported a failure: overloaded mid-way"
    assert failure.error.vendor_code == "server_error"
    assert error.outcome.text == "abcd"


def test_a_stream_answered_without_an_event_stream_is_malformed(server, provider):
    server.enqueue(ScriptedReply(text="abcd", stream_content_type="application/json"))
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    assert error.outcome.failure.error.kind == Kind.ProtocolCorrupt
    assert str(error) == ("The provider's reply is malformed: "
                          "The provider answered a streamed request without an event stream")


# -- limits of the runtime options


def set_limit(path, value):
    def change(options):
        owner = options
        *parents, name = path.split(".")
        for parent in parents:
            owner = getattr(owner, parent)
        setattr(owner, name, value)
    return change


def both(*changes):
    def change(options):
        for each in changes:
            each(options)
    return change


@pytest.mark.parametrize("change, mode, message", [
    (set_limit("limits.max_response_bytes", 64), bx.ProviderMode.Collect,
     "The provider's reply is larger than 64 bytes"),
    (set_limit("limits.max_response_bytes", 20), bx.ProviderMode.Stream,
     "The provider's reply is larger than 20 bytes"),
    (both(set_limit("limits.sse.max_event_bytes", 40), set_limit("limits.max_response_bytes", 40)),
     bx.ProviderMode.Stream, "The event stream sent an event longer than the limit of 40 bytes"),
    (both(set_limit("limits.sse.max_total_bytes", 100), set_limit("limits.max_response_bytes", 40)),
     bx.ProviderMode.Stream, "The event stream sent an event and line together longer than the limit of 100 bytes"),
    (set_limit("limits.semantic.max_content_bytes", 3), bx.ProviderMode.Stream,
     "A message has more than 3 bytes of content"),
    (set_limit("limits.semantic.max_content_bytes", 3), bx.ProviderMode.Collect,
     "The reply message has more than 3 bytes of content"),
    (set_limit("transport.max_head_bytes", 32), bx.ProviderMode.Collect,
     "The provider's response head is larger than 32 bytes"),
], ids=["response-bytes", "stream-response-bytes", "sse-event-bytes", "sse-total-bytes", "stream-content-bytes",
        "content-bytes", "head-bytes"])
def test_a_reply_past_a_runtime_limit_is_a_resource_limit(server, change, mode, message):
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    change(options)
    provider = bx.SchemaProvider(descriptor, options)
    server.enqueue(ScriptedReply(text="a reply longer than every limit above"))
    error = failed_call(provider, request_for(provider, "hi", mode=mode))
    assert error.outcome.failure.error.kind == Kind.ResourceLimit
    assert str(error) == message


@pytest.mark.parametrize("name", ["max_line_bytes", "max_event_bytes", "max_total_bytes"])
def test_sse_limits_below_the_response_bound_do_not_bind_a_stream(server, name):
    """A stream reads what its collected call reads: each stream limit counts as at least
    max_response_bytes."""
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    setattr(options.limits.sse, name, 64)
    provider = bx.SchemaProvider(descriptor, options)
    server.enqueue(ScriptedReply(text="a reply whose every event is longer than 64 bytes"))
    outcome = provider.invoke(request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    assert outcome.text == "a reply whose every event is longer than 64 bytes"


def one_slot_provider(server):
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    options.limits.max_operations = 1
    return bx.SchemaProvider(descriptor, options)


def invoke_in_background(provider, text):
    """Starts a call on a thread of its own; the thread keeps what the call returned or raised."""
    done = {}

    def call():
        try:
            done["outcome"] = provider.invoke(request_for(provider, text))
        except Exception as error:  # noqa: BLE001 - the test reads it
            done["error"] = error

    thread = threading.Thread(target=call)
    thread.start()
    return thread, done


def cancelled_after(seconds):
    token = bx.CancelToken()
    threading.Timer(seconds, token.cancel).start()
    return token


def test_calls_beyond_max_operations_wait_for_a_slot(server):
    provider = one_slot_provider(server)
    server.enqueue(ScriptedReply(text="first", delay_s=0.3), ScriptedReply(text="second"))
    first, _ = invoke_in_background(provider, "first")
    while not server.requests:
        time.sleep(0.005)
    assert provider.invoke(request_for(provider, "second")).text == "second"
    first.join()
    # The second request left only once the first call was over.
    assert [request.wire.user_texts(request.body) for request in server.requests] == [["first"], ["second"]]


@pytest.mark.parametrize("stop_waiting, kind", [
    (lambda request: setattr(request, "timeout_ms", 200), Kind.DeadlineExceeded),
    (lambda request: setattr(request, "cancel_token", cancelled_after(0.2)), Kind.Cancelled),
], ids=["deadline", "cancelled"])
def test_a_call_waiting_for_a_slot_gives_up_unsent(server, stop_waiting, kind):
    provider = one_slot_provider(server)
    server.enqueue(ScriptedReply(text="slow", delay_s=2.0))
    first, _ = invoke_in_background(provider, "first")
    while not server.requests:
        time.sleep(0.005)
    waiting = request_for(provider, "second")
    stop_waiting(waiting)
    error = failed_call(provider, waiting)
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_safety) == (kind, Safety.NotSent)
    assert "waited for one of the provider's 1 call slots" in str(error)
    first.join()
    assert len(server.requests) == 1


def test_a_provider_without_slots_takes_no_calls(server):
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    options.limits.max_operations = 0
    provider = bx.SchemaProvider(descriptor, options)
    error = failed_call(provider, request_for(provider, "hi"))
    assert error.outcome.failure.error.kind == Kind.ResourceLimit
    assert server.requests == []


# -- retries


def test_a_transient_failure_is_retried_within_the_policy(server, provider):
    server.enqueue(ScriptedReply(status=503), ScriptedReply(status=503), ScriptedReply(text="third time"))
    request = request_for(provider, "hi")
    request.retry = retry_policy(max_attempts=3)
    outcome = provider.invoke(request)
    assert outcome.text == "third time"
    attempt = outcome.completion.attempt
    assert (attempt.attempts, attempt.prior_usage_unknown) == (3, False)
    assert len(server.requests) == 3


@pytest.mark.parametrize("statuses, policy, requests", [
    ([503, 200], None, 1),
    ([503, 503, 200], retry_policy(max_attempts=2), 2),
    ([400, 200], retry_policy(), 1),
    ([500, 200], retry_policy(), 1),
    ([500, 200], retry_policy(allow_duplicate_billing_risk=True), 2),
    ([503, 200], retry_policy(max_attempts=0), 1),
], ids=["retries-off", "attempts-used-up", "never-class", "billing-risk", "billing-risk-accepted",
        "zero-attempts-is-one"])
def test_what_the_retry_policy_allows(server, provider, statuses, policy, requests):
    server.enqueue(*[ScriptedReply(status=status, text="done") for status in statuses])
    request = request_for(provider, "hi")
    request.retry = policy
    try:
        outcome = provider.invoke(request)
        assert outcome.completion.attempt.attempts == requests
        assert outcome.completion.attempt.prior_usage_unknown == (statuses[0] == 500)
    except bx.ProviderOutcomeError as error:
        assert error.outcome.failure.error.attempt.attempts == requests
    assert len(server.requests) == requests


def test_a_stream_that_produced_output_is_never_retried(server, provider):
    server.enqueue(ScriptedReply(text="abcdefgh", cut_after_events=2), ScriptedReply(text="again"))
    request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
    request.retry = retry_policy(allow_duplicate_billing_risk=True)
    error = failed_call(provider, request)
    assert error.outcome.failure.error.retry_safety == Safety.OutputObserved
    assert len(server.requests) == 1


def test_the_providers_retry_hint_is_waited_out(server, provider):
    server.enqueue(ScriptedReply(status=429, headers={"retry-after-ms": "300"}), ScriptedReply(text="ok"))
    request = request_for(provider, "hi")
    request.retry = retry_policy(max_delay_ms=1000)
    started = time.monotonic()
    assert provider.invoke(request).text == "ok"
    assert time.monotonic() - started >= 0.3


def test_a_retry_hint_beyond_the_largest_delay_ends_the_call(server, provider):
    server.enqueue(ScriptedReply(status=429, headers={"Retry-After": "10"}), ScriptedReply(text="ok"))
    request = request_for(provider, "hi")
    request.retry = retry_policy(max_delay_ms=1000)
    error = failed_call(provider, request)
    assert error.outcome.failure.error.retry_after_ms == 10000
    assert len(server.requests) == 1


def test_retries_spend_the_providers_retry_tokens(server):
    provider = schema_provider(server, retry_tokens=1, retry_tokens_per_second=0.0)
    server.enqueue(ScriptedReply(status=503), ScriptedReply(text="ok"), ScriptedReply(status=503))
    first = request_for(provider, "first")
    first.retry = retry_policy()
    assert provider.invoke(first).text == "ok"
    second = request_for(provider, "second")
    second.retry = retry_policy()
    assert failed_call(provider, second).outcome.failure.error.kind == Kind.Overloaded
    assert len(server.requests) == 3


# -- threads


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_other_python_threads_run_while_a_call_waits(server, provider, mode):
    server.enqueue(ScriptedReply(text="slow", delay_s=0.3, usage=Usage(1, 1)))
    ticks = []
    finished = threading.Event()

    def tick():
        while not finished.is_set():
            ticks.append(1)
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    before = len(ticks)
    outcome = provider.invoke(request_for(provider, "hi", mode=mode))
    during = len(ticks) - before
    finished.set()
    ticker.join()
    assert outcome.text == "slow"
    assert during > 20
