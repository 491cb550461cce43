"""Observers of provider calls: a request's on_event called with each event of the call, and
observers the engine made, which read back as callables."""

import gc
import weakref

import pytest

import brindlax_engine as bx
from fixtures.provider_requests import Recorder, request_for

ECHO_EVENTS = ["Begin", "MessageBegin", "PartBegin", "PartDelta", "PartDelta", "PartSeal", "MessageSeal",
               "Stop", "Commit"]

# The positions of the engine's event alternatives.
EVENT_POSITIONS = ["Begin", "MessageBegin", "PartBegin", "PartDelta", "PartSeal", "MessageSeal", "UsageUpdate",
                   "Stop", "Commit", "Fail", "RawWire", "ResponseEnvelope"]


@pytest.fixture
def native(engine_made):
    return engine_made.test_provider("echo")


def observed(provider, *texts):
    request = request_for(provider, *texts)
    request.on_event = Recorder()
    return request


def test_events_reach_the_observer_in_order(native):
    request = observed(native, "hello")
    outcome = native.invoke(request)
    assert request.on_event.kinds == ECHO_EVENTS
    assert outcome.text == "hello"


def test_events_outlive_the_call_that_reported_them(native):
    request = observed(native, "hello")
    native.dispatch(native.prepare(request))
    events = request.on_event.events
    del request
    gc.collect()
    assert [event.kind for event in events] == ECHO_EVENTS


def test_events_are_made_only_by_the_engine():
    with pytest.raises(TypeError, match="ProviderEvent: No constructor defined!"):
        bx.ProviderEvent()


def test_what_the_observer_returns_changes_nothing(native):
    request = request_for(native, "hi")
    request.on_event = lambda event: "ignored"
    assert native.invoke(request).text == "hi"


def test_an_observer_error_leaves_the_call_as_that_error(native):
    failure = ValueError("observer gave up")
    calls = []

    def observer(event):
        calls.append(event.kind)
        raise failure

    request = request_for(native, "hi")
    request.on_event = observer
    with pytest.raises(ValueError) as raised:
        native.invoke(request)
    assert raised.value is failure
    assert calls == ["Begin"]


def test_a_request_releases_its_observer_when_it_goes(native):
    recorder = Recorder()
    alive = weakref.ref(recorder)
    request = request_for(native, "hi")
    request.on_event = recorder
    native.invoke(request)
    del recorder, request
    gc.collect()
    assert alive() is None


def test_an_observer_the_engine_made_reads_back_as_a_forwarding_callable(engine_made, native):
    source = observed(native, "hello")
    native.invoke(source)  # events to forward
    request = request_for(native, "other")
    seen = engine_made.attach_native_observer(request)
    forward = request.on_event
    assert callable(forward) and forward is not request.on_event
    for event in source.on_event.events:
        assert forward(event) is None
    positions = [position for position, _ in seen()]
    assert positions == [EVENT_POSITIONS.index(kind) for kind in ECHO_EVENTS]
    assert [text for _, text in seen() if text] == ["he", "llo", "hello"]


def test_a_forwarding_callable_takes_only_events(engine_made, native):
    request = request_for(native, "hi")
    engine_made.attach_native_observer(request)
    forward = request.on_event
    for not_an_event in (None, "event"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            forward(not_an_event)


def test_an_engine_observer_sees_the_calls_events(engine_made, native):
    request = request_for(native, "abcd")
    seen = engine_made.attach_native_observer(request)
    native.invoke(request)
    assert [text for _, text in seen() if text] == ["ab", "cd", "abcd"]
