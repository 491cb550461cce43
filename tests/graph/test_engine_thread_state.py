"""The Python thread state of the engine's threads. The async runtime's thread and the worker pool's
threads keep one each for their whole life instead of making one per node. Each node still starts
as on a fresh thread state, in a copy of the context of the run's caller: a context variable set by
one node is not seen by the next, on the same thread or not; a thread's threading.local values live as long as the thread, as on any Python
thread. The threads delete their states when they end, also when the engine is dropped or resized
by a thread that holds the GIL, and when the process exits with them still running."""

import asyncio
import contextvars
import gc
import itertools
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.graphs import chain, definition, registry_of

# Nodes run inline on the async runtime's thread with one worker, on pool threads with more.
WORKERS = [1, 4]
WORKER_IDS = ["runtime thread", "worker pool"]

variable = contextvars.ContextVar("variable", default="unset")


def engine_of(workers, **nodes):
    engine = bx.GraphEngine.compile(definition({name: name for name in nodes}, chain(*nodes)), bx.NodeContext(),
                                    registry=registry_of(**nodes))
    engine.set_worker_count(workers)
    return engine


async def run_each(engine, count):
    threads = itertools.count()
    for _ in range(count):
        await engine.run_async(bx.RunConfig(thread_id=f"t{next(threads)}"))


@pytest.mark.parametrize("workers", WORKERS, ids=WORKER_IDS)
def test_a_context_variable_set_by_a_node_is_not_seen_by_any_later_node(workers):
    seen = []

    def read_then_set(input):
        seen.append(variable.get())
        variable.set(f"left on thread {threading.get_ident()}")

    engine = engine_of(workers, a=read_then_set, b=read_then_set, c=read_then_set)
    asyncio.run(run_each(engine, 5))
    assert seen == ["unset"] * 15


@pytest.mark.parametrize("workers", WORKERS, ids=["caller's thread", "worker pool"])
def test_a_synchronous_run_calls_its_nodes_in_a_copy_of_the_callers_context(workers):
    read = []

    def read_then_set(input):
        read.append(variable.get())
        variable.set("set by a node")

    engine = engine_of(workers, a=read_then_set, b=read_then_set)

    def caller():
        variable.set("set by the caller")
        engine.run(bx.RunConfig())
        return variable.get()

    left = contextvars.copy_context().run(caller)
    assert read == ["set by the caller", "set by the caller" if workers > 1 else "set by a node"]
    assert left == ("set by the caller" if workers > 1 else "set by a node")


@pytest.mark.parametrize("workers", WORKERS, ids=WORKER_IDS)
def test_an_awaitable_run_calls_its_nodes_in_a_copy_of_the_callers_context(workers):
    read = []
    engine = engine_of(workers, a=lambda input: read.append(variable.get()))

    async def caller():
        variable.set("set by the caller")
        await engine.run_async(bx.RunConfig())

    asyncio.run(caller())
    assert read == ["set by the caller"]


def test_threading_local_values_live_as_long_as_the_engine_thread():
    """Awaited runs of an engine without a pool run their nodes on the one runtime thread."""
    local = threading.local()
    seen = []

    def count_on_this_thread(input):
        local.count = getattr(local, "count", 0) + 1
        seen.append((threading.get_ident(), local.count))

    asyncio.run(run_each(engine_of(1, a=count_on_this_thread), 3))
    [(thread, first), (same_thread, second), (_, third)] = seen
    assert thread == same_thread != threading.get_ident()
    assert (second, third) == (first + 1, first + 2)


@pytest.mark.parametrize("let_go", [
    lambda engine: engine.set_worker_count(2),
    lambda engine: engine.set_worker_count(1),
    lambda engine: engine.set_worker_count_auto(),
], ids=["resized", "pool dropped", "auto"])
def test_a_pool_whose_threads_ran_nodes_is_replaced_while_the_caller_holds_the_gil(let_go):
    """The pool's threads take the GIL once more as they end: replacing the pool must not wait for
    them with the GIL held."""
    engine = engine_of(4, a=lambda input: None, b=lambda input: None)
    asyncio.run(run_each(engine, 4))
    let_go(engine)
    assert engine.run(bx.RunConfig(thread_id="after")).status == bx.RunStatus.Completed
    asyncio.run(run_each(engine, 2))


def test_set_worker_count_is_refused_while_a_run_is_in_progress():
    entered, release = threading.Event(), threading.Event()

    def wait(input):
        entered.set()
        release.wait(10)

    engine = engine_of(2, a=wait)

    async def resize_during_a_run():
        run = asyncio.ensure_future(engine.run_async(bx.RunConfig()))
        try:
            assert await asyncio.to_thread(entered.wait, 10)
            with pytest.raises(RuntimeError, match="^set_worker_count: the worker pool cannot be resized while a run"):
                engine.set_worker_count(3)
        finally:
            release.set()
        return await run

    assert asyncio.run(resize_during_a_run()).status == bx.RunStatus.Completed


def run_and_drop_an_engine_with_a_pool():
    engine = engine_of(4, a=lambda input: None)
    asyncio.run(run_each(engine, 4))
    del engine
    gc.collect()


@pytest.mark.parametrize("where", ["caller", "node on a pool thread"])
def test_an_engine_whose_pool_threads_ran_nodes_is_dropped_while_the_gil_is_held(where):
    if where == "caller":
        run_and_drop_an_engine_with_a_pool()
        return
    outer = engine_of(2, a=lambda input: run_and_drop_an_engine_with_a_pool())
    assert outer.run(bx.RunConfig()).status == bx.RunStatus.Completed


def test_a_process_exits_cleanly_with_pool_threads_that_kept_their_states():
    """At exit the threads' states are left to the interpreter, which deletes them when it
    finalizes; a thread that outlives it must not touch them."""
    script = textwrap.dedent("""
        import asyncio
        import brindlax_engine as bx
        from fixtures.graphs import chain, definition, registry_of

        engine = bx.GraphEngine.compile(definition({"a": "a", "b": "b"}, chain("a", "b")), bx.NodeContext(),
                                        registry=registry_of(a=lambda input: None, b=lambda input: None))
        engine.set_worker_count(4)

        async def runs():
            await asyncio.gather(*(engine.run_async(bx.RunConfig(thread_id=f"t{i}")) for i in range(20)))

        asyncio.run(runs())
        print("ran", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).parents[1], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ran\n", "")
