"""OpenInferenceProvider as an object: how it is built, what it needs, how long it keeps what it
was given, how it shares a call with the request's own observer, and that a tracer that fails
never changes the model call."""

import contextlib
import gc
import subprocess
import sys
import threading
import weakref

import pytest
from opentelemetry.trace import StatusCode

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply
from fixtures.provider_requests import Recorder, Relay, user_message

LOGGER = "brindlax_engine.openinference"


def request_for(provider, text, on_event=None, **options):
    request = bx.make_provider_request(provider, "m", [user_message(text)], **options)
    request.on_event = on_event
    return request


class TracerProxy:
    """Passes everything to the SDK tracer; unlike it, can be referenced weakly."""

    def __init__(self, tracer):
        self.tracer = tracer

    def start_span(self, *args, **kwargs):
        return self.tracer.start_span(*args, **kwargs)


# -- construction


def test_the_wrapper_stands_in_for_its_inner_provider(engine_made, tracing):
    relay = Relay(engine_made.test_provider())
    traced = bx.OpenInferenceProvider(relay, tracing.tracer)
    assert isinstance(traced, bx.Provider)
    assert (traced.get_name(), traced.family()) == ("relay", "python.relay")
    assert bx.OpenInferenceProvider.__doc__ == (
        "Native prepared-dispatch OpenInference wrapper using a Python OpenTelemetry tracer.")
    assert traced.invoke(request_for(traced, "hi")).text == "hi"


@pytest.mark.parametrize("inner, error, message", [
    (None, ValueError, "needs an inner provider"),
    ("a provider", TypeError, "incompatible constructor arguments"),
])
def test_the_inner_provider_must_be_a_provider(tracing, inner, error, message):
    with pytest.raises(error, match=message):
        bx.OpenInferenceProvider(inner, tracing.tracer)


def test_without_opentelemetry_only_construction_fails(engine_made, tracing, monkeypatch):
    monkeypatch.setitem(sys.modules, "opentelemetry.trace", None)
    with pytest.raises(ImportError, match="install the package opentelemetry-api") as missing:
        bx.OpenInferenceProvider(engine_made.test_provider(), tracing.tracer)
    assert isinstance(missing.value.__cause__, ImportError)


def test_the_package_imports_without_opentelemetry():
    script = "import sys; sys.modules['opentelemetry'] = None; import brindlax_engine; print('imported')"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "imported", done.stderr


# -- a tracer that fails


class TracerBroke(Exception):
    pass


class Faulty:
    """Passes everything to `target` but its method `broken`, which raises TracerBroke, and notes
    each method asked for in `calls`; the spans it starts are Faulty in the same way."""

    def __init__(self, target, broken, calls=None):
        self.target, self.broken = target, broken
        self.calls = [] if calls is None else calls

    def __getattr__(self, name):
        self.calls.append(name)
        if name == self.broken:
            def broke(*args):
                raise TracerBroke(name)
            return broke
        attribute = getattr(self.target, name)
        if name == "start_span":
            return lambda *args: Faulty(attribute(*args), self.broken, self.calls)
        return attribute


@pytest.mark.parametrize("broken, error, exported", [
    ("start_span", TracerBroke, 0),
    ("set_attributes", TracerBroke, 1),  # the rest of the span is skipped, but it is ended
    ("add_event", TracerBroke, 1),
    ("set_status", TracerBroke, 1),
    ("end", TracerBroke, 0),
    (None, AttributeError, 0),  # no tracer at all: None has no start_span
])
def test_a_failing_tracer_is_logged_once_and_never_changes_the_call(engine_made, tracing, caplog, broken,
                                                                   error, exported):
    tracer = None if broken is None else Faulty(tracing.tracer, broken)
    traced = bx.OpenInferenceProvider(engine_made.test_provider(), tracer)
    observer = Recorder()

    outcome = traced.invoke(request_for(traced, "still answered", on_event=observer))

    assert outcome.text == "still answered"
    assert "Commit" in observer.kinds
    [logged] = [record for record in caplog.records if record.name == LOGGER]
    assert logged.levelname == "WARNING" and isinstance(logged.exc_info[1], error)
    assert len(tracing.exporter.get_finished_spans()) == exported


def test_a_failing_tracer_does_not_hide_the_calls_own_exception(engine_made, tracing, caplog):
    traced = bx.OpenInferenceProvider(engine_made.test_provider("fail"), Faulty(tracing.tracer, "set_status"))
    with pytest.raises(RuntimeError, match="test transport failed"):
        traced.invoke(request_for(traced, "hi"))
    assert [record.exc_info[1].args for record in caplog.records if record.name == LOGGER] == [("set_status",)]


@pytest.mark.parametrize("fails, calls", [
    (False, ["start_span", "add_event", "add_event", "set_attributes", "set_status", "end"]),
    (True, ["start_span", "set_attributes", "set_status", "end"]),
])
def test_a_span_gets_the_requests_and_the_replys_attributes_in_one_call(engine_made, tracing, fails, calls):
    tracer = Faulty(tracing.tracer, None)
    traced = bx.OpenInferenceProvider(engine_made.test_provider("fail" if fails else "echo"), tracer)
    with pytest.raises(RuntimeError) if fails else contextlib.nullcontext():
        traced.invoke(request_for(traced, "hello"))
    assert tracer.calls == calls
    [span] = tracing.spans()
    assert span.attributes["llm.input_messages.0.message.content"] == "hello"


# -- lifetimes


def test_the_inner_provider_lives_as_long_as_the_wrapper(engine_made, tracing):
    relay = Relay(engine_made.test_provider())
    inner = weakref.ref(relay)
    traced = bx.OpenInferenceProvider(relay, tracing.tracer)
    del relay
    gc.collect()
    assert inner() is not None
    assert traced.invoke(request_for(traced, "hi")).text == "hi"
    del traced
    gc.collect()
    assert inner() is None


def traced_by_proxy(engine_made, tracing):
    """A wrapper whose tracer only it holds, and a weak reference to that tracer."""
    proxy = TracerProxy(tracing.tracer)
    return bx.OpenInferenceProvider(engine_made.test_provider(), proxy), weakref.ref(proxy)


def test_dropping_the_wrapper_releases_the_tracer(engine_made, tracing):
    traced, tracer = traced_by_proxy(engine_made, tracing)
    traced.invoke(request_for(traced, "hi"))
    del traced
    gc.collect()
    assert tracer() is None


def test_a_prepared_request_keeps_tracing_after_the_wrapper_is_gone(engine_made, tracing):
    traced, tracer = traced_by_proxy(engine_made, tracing)
    prepared = traced.prepare(request_for(traced, "later"))
    del traced
    gc.collect()
    assert tracer() is not None

    assert engine_made.test_provider().dispatch(prepared).text == "later"
    [span] = tracing.spans()
    assert span.status.status_code == StatusCode.OK
    del prepared
    gc.collect()
    assert tracer() is None


# -- what makes a span


def test_a_request_that_is_never_sent_makes_no_span(engine_made, tracing):
    traced = bx.OpenInferenceProvider(engine_made.test_provider(), tracing.tracer)
    refused = traced.invoke(bx.make_provider_request(traced, "m", []))
    request = request_for(traced, "hi")
    request.cancel_token = bx.CancelToken()
    request.cancel_token.cancel()
    cancelled = traced.invoke(request)
    assert refused.failure.error.safe_message == "A request needs at least one message"
    assert cancelled.failure.error.kind == bx.ProviderErrorKind.Cancelled
    assert tracing.spans() == []


def test_the_requests_observer_sees_every_event_of_a_traced_call(engine_made, tracing):
    untraced, traced_events = Recorder(), Recorder()
    provider = engine_made.test_provider()
    provider.invoke(request_for(provider, "hello", on_event=untraced))
    traced = bx.OpenInferenceProvider(provider, tracing.tracer)
    traced.invoke(request_for(traced, "hello", on_event=traced_events))
    assert traced_events.kinds == untraced.kinds
    [span] = tracing.spans()
    assert [event.attributes["chunk"] for event in span.events] == ["he", "llo"]


def test_observer_limits_without_an_observer_do_not_end_a_traced_call(tracing):
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="a long streamed answer"))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source()))
        traced = bx.OpenInferenceProvider(provider, tracing.tracer)
        request = request_for(traced, "hi", mode=bx.ProviderMode.Stream)
        request.observer_limits.max_events = 1
        assert traced.invoke(request).text == "a long streamed answer"
    [span] = tracing.spans()
    assert len(span.events) > 1


def test_calls_from_many_threads_each_get_their_own_span(engine_made, tracing):
    traced = bx.OpenInferenceProvider(engine_made.test_provider(), tracing.tracer)
    texts = [f"caller {n} call {i}" for n in range(8) for i in range(10)]
    answers = {}

    def caller(n):
        for text in texts[n * 10:(n + 1) * 10]:
            answers[text] = traced.invoke(request_for(traced, text)).text

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert answers == {text: text for text in texts}
    spans = tracing.spans()
    assert sorted(span.attributes["llm.input_messages.0.message.content"] for span in spans) == sorted(texts)
    assert all(span.attributes["llm.input_messages.0.message.content"] ==
               span.attributes["llm.output_messages.0.message.content"] for span in spans)
