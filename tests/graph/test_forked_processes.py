"""A process forked while engine threads are busy gets an engine and stores that work: no lock
or connection of the parent's threads hangs it, and none of the parent's runs counts there.

Each case runs in a process of its own, which forks several times while two threads keep runs
going on a worker pool; every child makes its own pool, runs and reads the store, within a
bounded time."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).parents[1]

FORK_DURING_RUNS = """
    import os, sys, threading, time, uuid, warnings
    import brindlax_engine as bx
    from fixtures.checkpoint_stores import DictCheckpointStore
    from fixtures.graphs import chain, definition, registry_of

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    kind, target = sys.argv[1], sys.argv[2]
    store = {
        "memory": bx.InMemoryCheckpointStore,
        "sqlite": lambda: bx.SqliteCheckpointStore(target),
        "postgres": lambda: bx.PostgresCheckpointStore(target, pool_size=1),
        "python": DictCheckpointStore,
    }[kind]()
    engine = bx.GraphEngine.compile(
        definition({"a": "step", "b": "step"}, chain("a", "b"), {"n": None}), bx.NodeContext(), store,
        registry=registry_of(step=lambda input: [bx.ChannelWrite("n", 1)]))
    engine.set_worker_count(2)
    prefix = uuid.uuid4().hex
    stop = threading.Event()

    def keep_running(runner):
        for i in range(10**9):
            if stop.is_set():
                return
            engine.run(bx.RunConfig(thread_id=f"{prefix}-{runner}-{i % 3}"))

    runners = [threading.Thread(target=keep_running, args=(r,)) for r in ("x", "y")]
    for runner in runners:
        runner.start()

    def in_child(n):
        saved = bx.Checkpoint()
        saved.id, saved.thread_id = bx.Checkpoint.generate_id(), f"{prefix}-saved-{n}"
        store.save(saved)
        assert [c.id for c in store.list(saved.thread_id, 1)] == [saved.id]
        engine.set_worker_count(2)  # no run of the parent's is in progress here
        thread = f"{prefix}-child-{n}"
        engine.run(bx.RunConfig(thread_id=thread))
        assert [c.thread_id for c in store.list(thread, 1)] == [thread]

    for n in range(8):
        time.sleep(0.02)
        child = os.fork()
        if child == 0:
            try:
                in_child(n)
                os._exit(0)
            except BaseException as error:
                print("child", n, "failed:", repr(error), flush=True)
                os._exit(1)
        for _ in range(600):
            ended, status = os.waitpid(child, os.WNOHANG)
            if ended:
                break
            time.sleep(0.05)
        else:
            os.kill(child, 9)
            os.waitpid(child, 0)
            print("child", n, "hung", flush=True)
            continue
        if os.waitstatus_to_exitcode(status) != 0:
            print("child", n, "exit code", os.waitstatus_to_exitcode(status), flush=True)
    stop.set()
    for runner in runners:
        runner.join()
    print("parent done", flush=True)
"""


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_children_forked_during_runs_run_and_save_on_their_own(kind, request, tmp_path):
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "fork.db")
    script = textwrap.dedent(FORK_DURING_RUNS)
    done = subprocess.run([sys.executable, "-c", script, kind, target], cwd=TESTS, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "parent done\n", "")
