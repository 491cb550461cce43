"""A run cancelled while its tools run ends at once: an AsyncTool running on the tool pool is no
longer awaited (its Python code finishes on its pool thread and its result is dropped), and one
not yet handed to the pool never starts."""

import asyncio
import threading

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.model_server import ScriptedReply, ScriptedToolCall
from fixtures.python_tools import PoolTool, Tool

CANCELLED = "Run cancelled while node 'tools' ran its tools"


class BlockingPoolTool(PoolTool):
    """An AsyncTool that blocks its pool thread until the test lets it go."""

    def __init__(self, name="slow"):
        super().__init__(name, answer=self.block)
        self.started = threading.Event()
        self.released = threading.Event()
        self.finished = threading.Event()

    def block(self, arguments):
        self.started.set()
        self.released.wait(30)
        self.finished.set()
        return "done at last"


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
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "slow", "{}"),
                                                   ScriptedToolCall("call-2", "slow", "{}")]))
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
