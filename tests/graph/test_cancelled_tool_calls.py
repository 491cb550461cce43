"""A run cancelled while its tools run ends at once: an AsyncTool running on the tool pool is no
longer awaited (its Python code finishes on its pool thread and its result is dropped), and one
not yet handed to the pool never starts."""

import asyncio
import threading
import time

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.model_server import ScriptedReply, ScriptedToolCall
from fixtures.python_tools import BlockingPoolTool, Tool

CANCELLED = "Run cancelled while node 'tools' ran its tools"


def run_sync(engine, config):
    return engine.run(config)


def run_awaited(engine, config):
    async def go():
        return await engine.run_async(config)

    return asyncio.run(go())


def cancel_once_started(tool, token):
    threading.Thread(target=lambda: tool.started.wait(30) and token.cancel(), daemon=True).start()


@pytest.mark.parametrize("run", [run_sync, run_awaited], ids=["run", "run_async"])
def test_a_run_cancelled_while_its_async_tool_runs_ends_at_once(model_server, run):
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "slow", "{}")]))
    slow = BlockingPoolTool()
    token = bx.CancelToken()
    cancel_once_started(slow, token)
    try:
        with pytest.raises(RuntimeError, match=CANCELLED) as raised:
            run(agent(schema_provider(model_server), [slow]), asks("Go", cancel_token=token))
        # The run is over while the tool still runs: nobody waited for it.
        assert not slow.finished.is_set()
    finally:
        slow.released.set()
    assert slow.finished.wait(30)
    assert not isinstance(raised.value, bx.ProviderOutcomeError)
    assert len(model_server.requests) == 1


def test_an_async_tool_call_not_yet_on_the_pool_never_starts(model_server):
    # The process-wide controller runs one tool's calls one after another: the second call waits
    # for its turn, off the pool, when the run is cancelled.
    model_server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "slow", "{}"), ScriptedToolCall("call-2", "slow", "{}")])
    )
    slow = BlockingPoolTool()
    token = bx.CancelToken()
    cancel_once_started(slow, token)
    try:
        with pytest.raises(RuntimeError, match="cancelled"):
            agent(schema_provider(model_server), [slow]).run(asks("Go", cancel_token=token))
    finally:
        slow.released.set()
    assert slow.finished.wait(30)
    assert len(slow.calls) == 1


def test_a_sync_tool_finishes_and_its_result_is_dropped(model_server):
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "stop", "{}")]))
    token = bx.CancelToken()
    stop = Tool("stop", answer=lambda arguments: token.cancel() or "stopped")
    with pytest.raises(RuntimeError, match=CANCELLED):
        agent(schema_provider(model_server), [stop]).run(asks("Stop", cancel_token=token))
    assert len(stop.calls) == 1 and len(model_server.requests) == 1


def resumed_once_free(engine, thread):
    """Resumes the thread as soon as nothing holds it any more (a few seconds at most)."""
    deadline = time.monotonic() + 5
    while True:
        try:
            return engine.resume(thread)
        except bx.ThreadBusyError:
            assert time.monotonic() < deadline, "the thread stayed held"
            time.sleep(0.02)


@pytest.mark.parametrize("run", [run_sync, run_awaited], ids=["run", "run_async"])
def test_a_run_cancelled_while_its_async_tool_runs_holds_its_thread_until_the_tool_returns(model_server, run,
                                                                                            tmp_path):  # fmt: skip
    """The client hung up and sends the turn again: the retry is refused while the first tool call
    still runs, so the tool never runs twice at once."""
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "slow", "{}")]))
    store = bx.SqliteCheckpointStore(str(tmp_path / "held.db"))
    slow, again = BlockingPoolTool(), Tool("slow")
    retry = agent(schema_provider(model_server), [again], store=store)
    token = bx.CancelToken()
    cancel_once_started(slow, token)
    try:
        with pytest.raises(RuntimeError, match=CANCELLED):
            run(agent(schema_provider(model_server), [slow], store=store), asks("Go", token, thread_id="search"))
        with pytest.raises(bx.ThreadBusyError, match="^Thread 'search' is already running"):
            retry.resume("search")
        assert not slow.finished.is_set() and again.calls == []
    finally:
        slow.released.set()
    model_server.enqueue(ScriptedReply(text="found"))
    assert resumed_once_free(retry, "search").output["messages"][-1]["content"] == "found"
    assert slow.finished.is_set() and len(again.calls) == 1
