"""ProviderRequest: built by make_provider_request, read and changed through its properties."""

import time

import pytest

import brindlax_engine as bx
from fixtures.provider_requests import Recorder, request_for, texts_of, user_message


@pytest.fixture
def provider(engine_made):
    return engine_made.test_provider("echo")


@pytest.fixture
def request_(provider):
    return request_for(provider, "hello")


def test_requests_are_made_only_by_make_provider_request():
    with pytest.raises(TypeError, match="ProviderRequest: No constructor defined!"):
        bx.ProviderRequest()


def test_defaults_give_an_empty_tool_list_fresh_controls_and_collect_mode(provider):
    request = bx.make_provider_request(provider, "m", [user_message("hi")])
    assert request.mode == bx.ProviderMode.Collect
    assert (request.cancel_token, request.on_event, request.timeout_ms, request.retry) == (None,) * 4
    limits = request.observer_limits
    assert (limits.max_events, limits.max_bytes) == (None, None)
    prepared = provider.prepare(request)
    assert prepared.model == "m"
    assert prepared.max_output_tokens is None  # the controls were fresh


def test_make_provider_request_copies_its_arguments(provider):
    messages = [user_message("one")]
    controls = bx.ProviderControls()
    controls.max_output_tokens = 10
    tools = [bx.ChatTool("search", "look things up", {"type": "object"})]
    request = bx.make_provider_request(provider, "m", messages, tools, controls, bx.ProviderMode.Stream)
    messages.append(user_message("two"))
    controls.max_output_tokens = 99
    assert texts_of(request.messages) == ["one"]
    assert request.mode == bx.ProviderMode.Stream
    assert provider.prepare(request).max_output_tokens == 10


@pytest.mark.parametrize("bad", [
    {"provider": None},
    {"messages": "hello"},
    {"messages": [42]},
    {"tools": [42]},
    {"mode": 1},
])
def test_make_provider_request_refuses_wrong_arguments(provider, bad):
    arguments = {"provider": provider, "model": "m", "messages": [user_message("hi")]} | bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        bx.make_provider_request(**arguments)


def test_mode_is_a_view_into_the_request_and_refuses_none(request_):
    request_.mode = bx.ProviderMode.Stream
    assert request_.mode == bx.ProviderMode.Stream
    with pytest.raises(TypeError):
        request_.mode = None
    assert request_.mode == bx.ProviderMode.Stream


def test_cancel_token_reads_back_as_the_same_object(request_):
    token = bx.CancelToken()
    request_.cancel_token = token
    assert request_.cancel_token is token
    request_.cancel_token = None
    assert request_.cancel_token is None


def test_observer_limits_are_live_but_assigned_by_copy(request_):
    request_.observer_limits.max_events = 5
    assert request_.observer_limits.max_events == 5
    limits = bx.ProviderObserverLimits()
    limits.max_bytes = 100
    request_.observer_limits = limits
    limits.max_bytes = 1
    assert (request_.observer_limits.max_events, request_.observer_limits.max_bytes) == (None, 100)
    with pytest.raises(TypeError):
        request_.observer_limits = None


def test_retry_is_copied_in_and_out(request_):
    policy = bx.ProviderRetryPolicy()
    policy.max_attempts = 7
    request_.retry = policy
    policy.max_attempts = 1
    request_.retry.max_attempts = 2  # changes a copy only
    assert request_.retry.max_attempts == 7
    assert request_.retry is not request_.retry
    request_.retry = None
    assert request_.retry is None


def test_messages_are_copied_in_and_out(request_):
    request_.messages.append(user_message("ignored"))
    request_.messages[0].parts = [bx.Text("ignored too")]
    assert texts_of(request_.messages) == ["hello"]
    request_.messages = (user_message("a"), user_message("b"))
    assert texts_of(request_.messages) == ["a", "b"]
    with pytest.raises(TypeError):
        request_.messages = "not messages"
    assert texts_of(request_.messages) == ["a", "b"]


def test_on_event_reads_back_the_very_callable(request_):
    def observer(event):
        pass

    request_.on_event = observer
    assert request_.on_event is observer
    recorder = Recorder()
    request_.on_event = recorder
    assert request_.on_event is recorder
    request_.on_event = None
    assert request_.on_event is None


def test_on_event_refuses_what_cannot_be_called_and_keeps_its_observer(request_):
    recorder = Recorder()
    request_.on_event = recorder
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        request_.on_event = 42
    assert request_.on_event is recorder


def test_timeout_reads_the_whole_milliseconds_left(request_):
    request_.timeout_ms = 60000
    assert 59000 <= request_.timeout_ms <= 60000
    request_.timeout_ms = 0
    assert request_.timeout_ms == 0
    request_.timeout_ms = 30
    time.sleep(0.05)
    assert request_.timeout_ms == 0  # passed, never negative
    request_.timeout_ms = None
    assert request_.timeout_ms is None


@pytest.mark.parametrize("value, error", [
    (-1, ValueError),
    (2**63 - 1, ValueError),  # no steady-clock time that far ahead
    (2**63, TypeError),
    (1.5, TypeError),
    ("10", TypeError),
])
def test_timeout_refuses_what_is_no_representable_duration(request_, value, error):
    request_.timeout_ms = 5000
    with pytest.raises(error):
        request_.timeout_ms = value
    assert 4000 <= request_.timeout_ms <= 5000


def test_the_deadline_is_absolute_and_travels_with_the_request(provider, request_):
    request_.timeout_ms = 20
    time.sleep(0.05)
    outcome = provider.invoke(request_)
    assert outcome.failure.error.kind == bx.ProviderErrorKind.DeadlineExceeded
    request_.timeout_ms = 60000
    assert provider.invoke(request_).completion is not None


def test_text_that_is_not_utf8_fails_only_when_read(provider):
    prepared = provider.prepare(bx.make_provider_request(provider, b"\xff-model", [user_message("hi")]))
    with pytest.raises(UnicodeDecodeError):
        prepared.model
    assert prepared.valid
    with pytest.raises(UnicodeDecodeError):
        bx.Provider(b"\xfe").family()
