"""ProviderEvent and its records, as a request's observer receives them from a streamed SchemaProvider
call: every kind of event in order, each with its record; events outlive the call; an observer that
raises or passes its limits ends the call with ProviderObserverError."""

import gc
import threading

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage
from fixtures.provider_requests import Recorder, request_for

# "Hi there" streams as "Hi t" + "here", the arguments as '{"a"' + ': 1}'.
REPLY = dict(text="Hi there", tool_calls=[ScriptedToolCall("call-1", "weather", '{"a": 1}')], usage=Usage(3, 4))
KINDS = [
    "Begin", "RawWire", "MessageBegin",
    "RawWire", "PartBegin", "PartDelta",
    "RawWire", "PartDelta",
    "RawWire", "PartBegin",
    "RawWire", "PartDelta",
    "RawWire", "PartDelta",
    "RawWire", "PartSeal", "PartSeal", "MessageSeal", "Stop",
    "RawWire", "UsageUpdate",
    "ResponseEnvelope", "Commit",
]
RECORD_CLASSES = ["ProviderLocalId", "ProviderPartHeader", "ProviderBegin", "ProviderMessageBegin",
                  "ProviderPartBegin", "ProviderMessageSeal", "ProviderUsageUpdate", "ProviderStop",
                  "ProviderCommit", "ProviderFail", "ProviderResponseEnvelope", "ProviderPartDelta",
                  "ProviderPartSeal", "ProviderEvent"]


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


@pytest.fixture
def provider(server):
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    return bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(default_timeout_ms=5000))


def streamed(provider, observer=None, **limits):
    request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
    request.on_event = observer if observer is not None else Recorder()
    for name, value in limits.items():
        setattr(request.observer_limits, name, value)
    return request


def observed_call(server, provider):
    server.enqueue(ScriptedReply(**REPLY))
    request = streamed(provider)
    outcome = provider.invoke(request)
    return outcome, request.on_event.events


def values(events, kind):
    return [event.value for event in events if event.kind == kind]


def test_a_streamed_call_reports_every_event_in_order(server, provider):
    outcome, events = observed_call(server, provider)
    assert [event.kind for event in events] == KINDS
    assert [type(event.value).__name__ for event in events] == ["Provider" + kind for kind in KINDS]
    assert outcome.text == "Hi there"


def test_the_message_and_its_parts_open_and_close(server, provider):
    _, events = observed_call(server, provider)
    [begin] = values(events, "Begin")
    assert begin.generation == "chatcmpl-loopback"
    [message] = values(events, "MessageBegin")
    assert (message.message.value, message.vendor_id, message.role) == (1, "chatcmpl-loopback", bx.ProviderRole.Assistant)
    assert (message.native_context.family, message.native_context.model) == ("openai.chat", "loopback-model")
    text, call = values(events, "PartBegin")
    assert (text.message.value, text.part.value, text.kind, text.order) == (1, 2, bx.ProviderPartKind.Text, 0)
    assert (call.part.value, call.kind, call.order) == (3, bx.ProviderPartKind.ToolCall, 1)
    header = call.header
    assert (header.wire_id, header.name, header.tool_kind, header.wire_type, header.wire_metadata) == (
        "call-1", "weather", bx.ProviderToolCallKind.ClientExecuted, "function", None)
    [sealed_message] = values(events, "MessageSeal")
    assert sealed_message.message.value == 1
    assert sealed_message.wire_output == {  # the message the deltas add up to
        "role": "assistant", "content": "Hi there",
        "tool_calls": [{"id": "call-1", "type": "function", "function": {"name": "weather", "arguments": '{"a": 1}'}}]}


def test_deltas_carry_the_bytes_and_seals_the_whole_part(server, provider):
    _, events = observed_call(server, provider)
    deltas = values(events, "PartDelta")
    assert [(delta.part.value, delta.kind, delta.bytes) for delta in deltas] == [
        (2, bx.ProviderPartKind.Text, "Hi t"), (2, bx.ProviderPartKind.Text, "here"),
        (3, bx.ProviderPartKind.ToolCall, '{"a"'), (3, bx.ProviderPartKind.ToolCall, ": 1}")]
    assert {delta.channel for delta in deltas} == {bx.ProviderDeltaChannel.Content}
    seals = values(events, "PartSeal")
    assert [(seal.part.value, seal.snapshot, seal.wire_metadata) for seal in seals] == [
        (2, "Hi there", None), (3, '{"a": 1}', None)]


def test_stop_usage_envelope_commit_and_raw_events(server, provider):
    _, events = observed_call(server, provider)
    [stop] = values(events, "Stop")
    assert (stop.reason.kind, stop.reason.raw) == (bx.ProviderStopKind.ToolUse, "tool_calls")
    [usage] = values(events, "UsageUpdate")
    assert (usage.snapshot.input_total.value, usage.snapshot.output_total.value) == (3, 4)
    [envelope] = values(events, "ResponseEnvelope")
    assert envelope.payload["model"] == "loopback-model" and envelope.payload["usage"]["total_tokens"] == 7
    [commit] = values(events, "Commit")
    assert commit.evidence == "[DONE]"
    raw = values(events, "RawWire")
    assert {event.type for event in raw} == {"chat.completion.chunk"}
    assert raw[1].payload["choices"][0]["delta"] == {"content": "Hi t"}


def test_each_read_of_value_is_a_new_copy(server, provider):
    _, events = observed_call(server, provider)
    message_begin = events[KINDS.index("MessageBegin")]
    first, second = message_begin.value, message_begin.value
    assert first is not second and first.vendor_id == second.vendor_id
    assert first.message is not second.message and first.message != second.message
    assert first.message.value == second.message.value
    envelope = events[KINDS.index("ResponseEnvelope")].value
    envelope.payload["model"] = "changed"
    assert envelope.payload["model"] == "loopback-model"


def test_events_outlive_the_call_that_reported_them(server, provider):
    server.enqueue(ScriptedReply(**REPLY))
    request = streamed(provider)
    provider.invoke(request)
    events = request.on_event.events
    del request
    gc.collect()
    assert "".join(event.value.bytes for event in events[:8] if event.kind == "PartDelta") == "Hi there"
    assert events[KINDS.index("PartSeal")].value.snapshot == "Hi there"


def test_a_collected_call_reports_no_events(server, provider):
    request = request_for(provider, "hi")
    request.on_event = Recorder()
    provider.invoke(request)
    assert request.on_event.events == []


def test_a_failed_stream_ends_with_a_fail_event(server, provider):
    server.enqueue(ScriptedReply(text="abcdefgh", cut_after_events=2))
    request = streamed(provider)
    with pytest.raises(bx.ProviderOutcomeError):
        provider.invoke(request)
    kinds = request.on_event.kinds
    assert kinds[-1] == "Fail" and kinds.count("Fail") == 1
    assert request.on_event.events[-1].value.error.kind == bx.ProviderErrorKind.Truncated


def test_a_stream_refused_with_an_http_error_reports_only_its_fail(server, provider):
    server.enqueue(ScriptedReply(status=429))
    request = streamed(provider)
    with pytest.raises(bx.ProviderOutcomeError):
        provider.invoke(request)
    [fail] = request.on_event.events
    assert (fail.kind, fail.value.error.http_status) == ("Fail", 429)


def test_an_observer_that_raises_ends_the_call(server, provider):
    server.enqueue(ScriptedReply(**REPLY))
    raised = ValueError("observer gave up")
    seen = []

    def observer(event):
        seen.append(event.kind)
        if event.kind == "PartDelta":
            raise raised

    with pytest.raises(bx.ProviderObserverError) as failure:
        provider.invoke(streamed(provider, observer))
    error = failure.value
    assert error.cause is raised and error.__cause__ is raised
    assert error.error_kind == bx.ProviderErrorKind.Cancelled
    assert seen == KINDS[:KINDS.index("PartDelta") + 1]  # never called again, not even with Fail
    assert error.outcome.failure.error.kind == bx.ProviderErrorKind.Cancelled
    assert error.outcome.text == "Hi t"


@pytest.mark.parametrize("limits, delivered, message", [
    ({"max_events": 5}, KINDS[:5], "The provider-event observer reached its limit of 5 events"),
    ({"max_events": 0}, [], "The provider-event observer reached its limit of 0 events"),
    ({"max_bytes": 6}, KINDS[:KINDS.index("PartDelta") + 2],
     "The provider-event observer reached its limit of 6 bytes"),
    ({"max_bytes": 0}, KINDS[:KINDS.index("PartDelta")], "The provider-event observer reached its limit of 0 bytes"),
], ids=["events", "no-events", "bytes", "no-bytes"])
def test_an_observer_past_its_limits_ends_the_call(server, provider, limits, delivered, message):
    server.enqueue(ScriptedReply(**REPLY))
    request = streamed(provider, **limits)
    with pytest.raises(bx.ProviderObserverError) as failure:
        provider.invoke(request)
    error = failure.value
    assert request.on_event.kinds == delivered
    assert (str(error), error.error_kind, error.cause) == (message, bx.ProviderErrorKind.ResourceLimit, None)
    assert not isinstance(error, bx.ProviderBudgetSettlementError)


def test_unlimited_observers_see_the_whole_stream(server, provider):
    server.enqueue(ScriptedReply(**REPLY))
    request = streamed(provider, max_events=len(KINDS), max_bytes=len("Hi there") * 2 + len('{"a": 1}') * 2)
    provider.invoke(request)
    assert request.on_event.kinds == KINDS


def test_an_observer_that_cannot_take_the_fail_event_still_leaves_the_calls_failure(server, provider):
    server.enqueue(ScriptedReply(status=500))
    with pytest.raises(bx.ProviderObserverError) as failure:
        provider.invoke(streamed(provider, max_events=0))
    assert failure.value.error_kind == bx.ProviderErrorKind.ResourceLimit
    assert failure.value.outcome.failure.error.kind == bx.ProviderErrorKind.RemoteFailure


def test_the_observer_runs_on_the_calling_thread(server, provider):
    threads = set()
    request = streamed(provider, lambda event: threads.add(threading.get_ident()))
    caller = threading.Thread(target=provider.invoke, args=(request,))
    caller.start()
    caller.join()
    assert threads == {caller.ident}


# -- records no loopback stream produces


def test_a_signature_delta_and_bytes_that_are_not_utf8(engine_made, provider):
    request = streamed(provider)
    engine_made.deliver_unusual_events(request)
    signature, broken, seal = request.on_event.events
    assert (signature.kind, signature.value.channel, signature.value.bytes) == (
        "PartDelta", bx.ProviderDeltaChannel.Signature, "signed")
    delta = broken.value
    assert (broken.kind, delta.part.value, delta.kind, delta.channel) == (
        "PartDelta", 4, bx.ProviderPartKind.Thinking, bx.ProviderDeltaChannel.Content)
    with pytest.raises(UnicodeDecodeError):
        delta.bytes
    assert (seal.kind, seal.value.snapshot, seal.value.wire_metadata) == ("PartSeal", None, None)


def test_a_message_without_a_vendor_id_or_native_context(engine_made):
    echo = engine_made.test_provider("echo")
    request = request_for(echo, "hi")
    request.on_event = Recorder()
    echo.invoke(request)
    message = next(event.value for event in request.on_event.events if event.kind == "MessageBegin")
    assert (message.vendor_id, message.native_context) == (None, None)


# -- only the engine makes events, and nobody changes them


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_event_records_cannot_be_made_from_python(name):
    with pytest.raises(TypeError, match=f"{name}: No constructor defined!"):
        getattr(bx, name)()


def test_event_records_are_read_only(server, provider):
    _, events = observed_call(server, provider)
    begin = events[0].value
    with pytest.raises(AttributeError):
        begin.generation = "other"
    with pytest.raises(AttributeError):
        events[0].kind = "Stop"
    with pytest.raises(AttributeError):
        begin.extra = 1
