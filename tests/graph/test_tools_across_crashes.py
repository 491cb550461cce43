"""A tool runs at least once: when its process dies after an approved tool acted and before the
step's checkpoint was saved, resuming again runs the tool again. docs/tool-gate.md ("A tool may
run again") shows a refund tool made idempotent with what the engine gives (the caller's
contextvars, the call's arguments); here it survives such a crash with one refund, and leaves the
process's other awaitable runs going while it waits."""

import asyncio
import contextvars
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.docs_examples import run_example
from fixtures.graphs import chain, definition, registry_of
from fixtures.python_tools import DISPATCH_GRAPH, PoolTool, Tool, call, turn_asking_for

TESTS = Path(__file__).resolve().parents[1]
THREAD = "support-42"
HANG = 30  # seconds a wait below gives up after: far longer than any run here takes
REFUND = call("refund", json.dumps({"refund_id": "r-1", "amount": 1200}), "call-1")

# Shared by this test and the process it kills: the documented tool, counting its runs.
ENGINE = textwrap.dedent("""
    import json
    import brindlax_engine as bx
    from fixtures.docs_examples import run_example
    from fixtures.python_tools import DISPATCH_GRAPH

    example = run_example("tool-gate.md", "class Refund")

    class CountedRefund(example["Refund"]):
        def __init__(self, path, after=lambda: None):
            super().__init__(path)
            self.after = after

        def execute(self, args):
            with open(self.path + ".runs", "a") as runs:
                runs.write("run\\n")
            result = super().execute(args)
            self.after()
            return result

    def approval_gate(call, gctx):
        if gctx.resume_value is None:
            return bx.ToolDecision.interrupt("Refunds need approval", json.loads(call.arguments))
        return bx.ToolDecision.allow() if gctx.resume_value == "yes" else bx.ToolDecision.deny("refused")

    def engine_with(tool, path):
        ctx = bx.NodeContext()
        ctx._pytools = [tool]
        engine = bx.GraphEngine.compile(DISPATCH_GRAPH, ctx, bx.SqliteCheckpointStore(path + ".checkpoints"))
        engine.set_tool_gate(approval_gate)
        return engine
""")

KILLED_AFTER_THE_REFUND = ENGINE + textwrap.dedent("""
    import os, signal, sys
    path = sys.argv[1]
    engine = engine_with(CountedRefund(path, after=lambda: os.kill(os.getpid(), signal.SIGKILL)), path)
    example["current_thread"].set(sys.argv[2])
    engine.resume(sys.argv[2], "yes")
""")


def refunds(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT thread, refund_id, amount FROM refunds").fetchall()


def test_an_approved_refund_runs_again_after_a_crash_and_pays_once(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the example's own demonstration writes there
    path = str(tmp_path / "service.db")
    names = {}
    exec(ENGINE, names)
    engine = names["engine_with"](names["CountedRefund"](path), path)
    config = turn_asking_for([REFUND])
    config.thread_id = THREAD
    assert engine.run(config).interrupted

    # The approval is resumed; the process dies once the refund is made, before the step is saved.
    child = subprocess.run([sys.executable, "-c", KILLED_AFTER_THE_REFUND, path, THREAD],
                           env={**os.environ, "PYTHONPATH": str(TESTS)}, cwd=tmp_path, timeout=120)
    assert child.returncode == -signal.SIGKILL
    assert refunds(path) == [(THREAD, "r-1", 1200)]

    # A fresh process resumes again: the tool runs a second time, and finds the refund made.
    restarted = names["engine_with"](names["CountedRefund"](path), path)
    context = contextvars.copy_context()
    context.run(names["example"]["current_thread"].set, THREAD)
    result = context.run(restarted.resume, THREAD, "yes")

    assert Path(path + ".runs").read_text().splitlines() == ["run", "run"]
    assert refunds(path) == [(THREAD, "r-1", 1200)]
    [answer] = [m for m in result.output["messages"] if m["role"] == "tool"]
    assert (answer["tool_call_id"], answer["content"]) == ("call-1", "Refunded 1200 cents (r-1)")


def test_the_documented_refund_leaves_the_other_awaitable_runs_going(tmp_path, monkeypatch):
    """While the refund waits for its payment provider, another awaitable run of the process runs
    to its end: the refund does not run on the thread that awaitable runs share."""
    monkeypatch.chdir(tmp_path)  # the example's own demonstration writes there
    example = run_example("tool-gate.md", "class Refund")
    refund_waits, other_ran = threading.Event(), threading.Event()

    class RefundPaidAfterTheOtherRun(example["Refund"]):
        def execute(self, args):
            refund_waits.set()
            if not other_ran.wait(HANG):
                return "the other run was held up"
            return super().execute(args)

    ctx = bx.NodeContext()
    ctx._pytools = [RefundPaidAfterTheOtherRun(str(tmp_path / "refunds.db"))]
    refunds_engine = bx.GraphEngine.compile(DISPATCH_GRAPH, ctx)
    other = bx.GraphEngine.compile(definition({"mark": "mark"}, chain("mark")), bx.NodeContext(),
                                   None, registry_of(mark=lambda input: other_ran.set() or []))

    async def both():
        example["current_thread"].set(THREAD)
        refund = asyncio.ensure_future(refunds_engine.run_async(turn_asking_for([REFUND])))
        await asyncio.to_thread(refund_waits.wait, HANG)
        await other.run_async(bx.RunConfig())
        return await refund

    [answer] = [m for m in asyncio.run(both()).output["messages"] if m["role"] == "tool"]
    assert answer["content"] == "Refunded 1200 cents (r-1)"


@pytest.mark.parametrize("tool_class", [Tool, PoolTool], ids=["inline", "on the pool"])
@pytest.mark.parametrize("awaited", [False, True], ids=["resume", "resume_async"])
def test_a_resumed_tool_runs_in_the_resuming_callers_context(tool_class, awaited):
    thread = contextvars.ContextVar("thread", default="unset")
    ctx = bx.NodeContext()
    ctx._pytools = [tool_class("refund", answer=lambda arguments: thread.get())]
    engine = bx.GraphEngine.compile(DISPATCH_GRAPH, ctx, bx.InMemoryCheckpointStore())
    engine.set_tool_gate(lambda call, gctx: bx.ToolDecision.allow() if gctx.resume_value
                         else bx.ToolDecision.interrupt("approve?"))
    config = turn_asking_for([REFUND])
    config.thread_id = THREAD
    assert engine.run(config).interrupted

    async def resume_awaited():
        return await engine.resume_async(THREAD, "yes")

    def caller():
        thread.set(THREAD)
        result = asyncio.run(resume_awaited()) if awaited else engine.resume(THREAD, "yes")
        return result.output["messages"][-1]["content"]

    assert contextvars.copy_context().run(caller) == THREAD
