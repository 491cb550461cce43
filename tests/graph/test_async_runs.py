"""Awaitable runs: run_async, run_stream_async and resume_async hand a run's result, error and
events to an asyncio future of the caller's loop. Also the module functions that complete such a
future on its loop's thread only while it is still pending."""

import asyncio

import pytest

import brindlax_engine as bx

SETTERS = [bx._brindlax._safe_set_future_result, bx._brindlax._safe_set_future_exception]
SETTER_IDS = ["result", "exception"]


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


# -- completing a future only while it is pending


@pytest.mark.parametrize("setter, read", [
    (bx._brindlax._safe_set_future_result, lambda future: future.result()),
    (bx._brindlax._safe_set_future_exception, lambda future: future.exception()),
], ids=SETTER_IDS)
def test_a_safe_setter_completes_a_pending_future_once(loop, setter, read):
    future = loop.create_future()
    first = ValueError("first")
    assert setter(future, first) is None
    assert setter(future, ValueError("second")) is None
    assert read(future) is first


@pytest.mark.parametrize("setter", SETTERS, ids=SETTER_IDS)
def test_a_safe_setter_leaves_a_cancelled_future_cancelled(loop, setter):
    future = loop.create_future()
    future.cancel()
    assert setter(future, ValueError("late")) is None
    assert future.cancelled()


@pytest.mark.parametrize("setter", SETTERS, ids=SETTER_IDS)
def test_a_safe_setter_lets_the_futures_own_errors_through(setter):
    with pytest.raises(AttributeError):
        setter(object(), ValueError("value"))
