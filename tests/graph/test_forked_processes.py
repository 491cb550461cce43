"""A process forked while engine threads are busy gets an engine, stores and hooks that work: no
lock or connection of the parent's threads hangs it, and none of the parent's runs counts there.

Each case runs in a process of its own, which forks several times while two threads keep runs
going; every child runs (and reads the store, or fires the hooks) within a bounded time."""

import os
import signal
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
    forks, pause_s, runner_count = 8, 0.02, 2

    def run_in_parent(runner, i):
        engine.run(bx.RunConfig(thread_id=f"{prefix}-{runner}-{i % 3}"))

    def in_child(n):
        saved = bx.Checkpoint()
        saved.id, saved.thread_id = bx.Checkpoint.generate_id(), f"{prefix}-saved-{n}"
        store.save(saved)
        assert [c.id for c in store.list(saved.thread_id, 1)] == [saved.id]
        engine.set_worker_count(2)  # no run of the parent's is in progress here
        thread = f"{prefix}-child-{n}"
        engine.run(bx.RunConfig(thread_id=thread))
        assert [c.thread_id for c in store.list(thread, 1)] == [thread]
"""

# Hooks of a plain engine, fired from the runs of two threads: their journal is locked often.
FORK_DURING_HOOKS = """
    import os, sys, threading, time, warnings
    import brindlax_engine as bx
    from fixtures.graphs import chain, definition, registry_of
    from fixtures.hooks import hook

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    engine = bx.GraphEngine.compile(
        definition({"a": "step"}, chain("a"), {"n": None}), bx.NodeContext(),
        registry=registry_of(step=lambda input: [bx.ChannelWrite("n", 1)]))
    fired = [0]

    def audit(*event):
        fired[0] += 1

    phase = bx.HookPhase.BeforeTerminalPublication
    engine.set_hook_runtime(bx.create_hook_runtime([hook(f"audit-{i}", phase) for i in range(4)], {"audit": audit}))
    forks, pause_s, runner_count = 60, 0.005, 2

    def run_in_parent(runner, i):
        engine.run(bx.RunConfig())

    def in_child(n):
        fired[0] = 0
        engine.run(bx.RunConfig())
        assert fired[0] == 4
"""

# Governed turns of graph threads over a SQLite context store that keeps its messages in a native
# archive: each turn saves new messages there while it holds the store's lock.
FORK_DURING_ARCHIVED_TURNS = """
    import os, sys, threading, time, uuid, warnings
    from pathlib import Path
    import brindlax_engine as bx
    from fixtures import governed, native_archive

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    source, folder = sys.argv[1], Path(sys.argv[2])
    archive = bx.NativeArchive.provision(str(folder / "archive"), str(folder / "archive.key"), governed.OWNER,
                                         native_archive.descriptor())
    context = bx.SQLiteContextStore(str(folder / "context.db"), archive)
    receipts = bx.SQLiteProviderDispatchReceiptStore(str(folder / "receipts.db"))
    engine, _ = governed.governed_fan_out(governed.schema_provider(source), context, receipts)
    prefix = uuid.uuid4().hex
    forks, pause_s, runner_count = 60, 0.005, 2

    def run_in_parent(runner, i):
        engine.run(governed.thread_run(f"{prefix}-{runner}-{i}"))

    def in_child(n):
        thread = f"{prefix}-child-{n}"
        engine.run(governed.thread_run(thread))
        assert governed.history_texts(context, feed_id=governed.thread_feed(thread))[0] == \
            ("User", governed.thread_question(thread))
"""

# Threads that parse a record holding a large JSON document again and again, moving the JSON
# blocks they free through the pool that all threads share.
FORK_DURING_PARSES = """
    import os, sys, threading, time, warnings
    import brindlax_engine as bx
    from fixtures import context_records

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    payload = {"items": [{"n": n, "name": f"item {n}", "tags": ["a", "b"]} for n in range(3000)]}
    record = context_records.history_record(source_payload=payload, source_media_type="application/json")
    text = record.serialize_canonical()
    forks, pause_s, runner_count = 300, 0.0, 6

    def run_in_parent(runner, i):
        bx.RuntimeHistoryRecord.parse(text)

    def in_child(n):
        assert bx.RuntimeHistoryRecord.parse(text).id == record.id
"""

# A parent's tool call holds its tool's resource (one call at a time) at the fork: the child's own
# call of that tool runs at once.
FORK_DURING_A_TOOL_CALL = """
    import os, warnings
    from fixtures.python_tools import Tool, call, dispatch

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    parent, window = os.getpid(), {}

    def answer(arguments):
        if os.getpid() == parent:
            window["inside"].set()
            window["leave"].wait()
        return "found"

    tool = Tool("search", answer)

    def keep_busy(inside, leave):
        window.update(inside=inside, leave=leave)
        assert [m["tool_status"] for m in dispatch([tool], [call("search")])] == ["succeeded"]

    def in_child(n):
        assert [m["tool_status"] for m in dispatch([tool], [call("search")])] == ["succeeded"]
"""

# A child forked from inside a tool call goes on with that call: when it ends, the tool is free
# for the child's next call.
FORK_FROM_A_TOOL_CALL = """
    import os, warnings
    from fixtures.python_tools import Tool, call, dispatch

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    tool = Tool("search", lambda arguments: fork_here() or "found")

    def work():
        assert [m["tool_status"] for m in dispatch([tool], [call("search")])] == ["succeeded"]

    def in_child(n):
        work()
"""

# A parent's handshake with an MCP server (over HTTP) is under way at the fork: the child makes
# its own.
FORK_DURING_AN_MCP_HANDSHAKE = """
    import datetime, os, warnings
    from brindlax_engine import mcp
    from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, initialize_result

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    window = {}

    def answer(message, headers):
        if message.get("method") != "initialize":
            return None
        if "inside" in window:  # the first handshake, the parent's, waits for the fork
            window.pop("inside").set()
            window["leave"].wait()
        return Reply.json(initialize_result(message["id"]))

    server = ScriptedHttpServer(answer).__enter__()
    config = mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(seconds=90)  # outlasts a hung child's watch
    client = mcp.MCPClient(server.url, config)

    def keep_busy(inside, leave):
        window.update(inside=inside, leave=leave)
        assert client.initialize()

    def in_child(n):
        assert client.initialize()
        assert client.get_initialize_result().server_info["name"] == "scripted"
"""

# Watches a child for a bounded time: one that hangs is killed.
WATCH_CHILDREN = """
    import select

    def end_child(n, step):
        try:
            step()
            os._exit(0)
        except BaseException as error:
            print("child", n, "failed:", repr(error), flush=True)
            os._exit(1)

    def watch(child, n):
        exit_watch = os.pidfd_open(child)
        ended = select.select([exit_watch], [], [], 30)[0]
        os.close(exit_watch)
        if not ended:
            os.kill(child, 9)
            os.waitpid(child, 0)
            print("child", n, "hung", flush=True)
            return
        _, status = os.waitpid(child, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            print("child", n, "exit code", os.waitstatus_to_exitcode(status), flush=True)
"""

# Forks and watches the child, which runs in_child(n).
FORK_ONCE = WATCH_CHILDREN + """
    def fork_and_watch(n):
        child = os.fork()
        if child == 0:
            end_child(n, lambda: in_child(n))
        watch(child, n)
"""

# Forks again and again while threads run.
FORK_WHILE_RUNNING = FORK_ONCE + """
    stop = threading.Event()

    def keep_running(runner):
        for i in range(10**9):
            if stop.is_set():
                return
            run_in_parent(runner, i)

    runners = [threading.Thread(target=keep_running, args=(r,)) for r in range(runner_count)]
    for runner in runners:
        runner.start()

    for n in range(forks):
        time.sleep(pause_s)
        fork_and_watch(n)
    stop.set()
    for runner in runners:
        runner.join()
    print("parent done", flush=True)
"""

# Forks once while a thread is inside work of the parent's: keep_busy(inside, leave) sets `inside`
# there and waits for `leave` before it goes on, so the fork falls in that window for sure.
FORK_INSIDE = FORK_ONCE + """
    import threading

    inside, leave = threading.Event(), threading.Event()
    busy = threading.Thread(target=keep_busy, args=(inside, leave))
    busy.start()
    assert inside.wait(60)
    fork_and_watch(0)
    leave.set()
    busy.join()
    print("parent done", flush=True)
"""


# Runs work(), which calls fork_here() inside the parent's work: the child goes on with that work,
# then runs in_child(0).
FORK_FROM_INSIDE = WATCH_CHILDREN + """
    parent = os.getpid()

    def fork_here():
        if os.getpid() == parent and (child := os.fork()) != 0:
            watch(child, 0)

    try:
        work()
        if os.getpid() != parent:
            end_child(0, lambda: in_child(0))
    except BaseException as error:
        if os.getpid() == parent:
            raise
        print("child 0 failed:", repr(error), flush=True)
        os._exit(1)
    print("parent done", flush=True)
"""


def run_forking(scenario, *arguments, forking=FORK_WHILE_RUNNING):
    """Runs the scenario, forking as `forking` says, in a session of its own, which ends whole
    (hung children too) when it outlasts its time."""
    script = textwrap.dedent(scenario) + textwrap.dedent(forking)
    with subprocess.Popen([sys.executable, "-c", script, *arguments], cwd=TESTS, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as process:
        try:
            stdout, stderr = process.communicate(timeout=100)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
    assert (process.returncode, stdout, stderr) == (0, "parent done\n", "")


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_children_forked_during_runs_run_and_save_on_their_own(kind, request, tmp_path):
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "fork.db")
    run_forking(FORK_DURING_RUNS, kind, target)


def test_children_forked_while_hooks_fire_fire_their_own():
    run_forking(FORK_DURING_HOOKS)


def test_forks_during_governed_turns_that_archive_their_messages_neither_hang_nor_hang_the_parent(
        model_server, tmp_path):
    run_forking(FORK_DURING_ARCHIVED_TURNS, model_server.descriptor_source(), str(tmp_path))


def test_children_forked_while_threads_parse_large_documents_parse_their_own():
    run_forking(FORK_DURING_PARSES)


@pytest.mark.parametrize("scenario", [FORK_DURING_A_TOOL_CALL, FORK_DURING_AN_MCP_HANDSHAKE],
                         ids=["tool-call", "mcp-handshake"])
def test_children_forked_inside_work_of_the_parents_do_that_work_of_their_own(scenario):
    run_forking(scenario, forking=FORK_INSIDE)


def test_a_child_forked_from_inside_a_tool_call_finishes_it_and_calls_the_tool_again():
    run_forking(FORK_FROM_A_TOOL_CALL, forking=FORK_FROM_INSIDE)
