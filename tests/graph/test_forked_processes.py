"""A process forked while engine threads are busy gets an engine, stores and hooks that work: no
lock or connection of the parent's threads hangs it, and none of the parent's runs counts there.

Each case runs in a process of its own, which forks several times while two threads keep runs
going; every child runs (and reads the store, or fires the hooks) within a bounded time. The
bounds scale with how fast the machine ran the case so far, so that a loaded machine is never
taken for a hang."""

import os
import selectors
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

TESTS = Path(__file__).parents[1]

# run_forking watches each case with bounds that scale with the machine, in place of a fixed cut.
pytestmark = pytest.mark.timeout(0)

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

# The process's first call of an AsyncTool makes the tool pool while a fork may come.
FORK_DURING_THE_FIRST_POOL_CALL = """
    import warnings
    from fixtures.python_tools import PoolTool, call, dispatch

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    tool = PoolTool("search")

    def work():
        assert [m["tool_status"] for m in dispatch([tool], [call("search")])] == ["succeeded"]

    def in_child(n):
        work()
"""

# A node's first read of an element of an array channel, which may be the process's first.
FORK_DURING_THE_FIRST_READ = """
    import warnings
    import brindlax_engine as bx
    from fixtures.graphs import chain, definition, registry_of

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    read = []

    def first_item(input):
        read.append(dict(input.state.get("items")[0]))
        return []

    engine = bx.GraphEngine.compile(
        definition({"a": "first_item"}, chain("a"), {"items": {"reducer": "append", "default": []}}),
        bx.NodeContext(), registry=registry_of(first_item=first_item))

    def work():
        engine.run(bx.RunConfig(input={"items": [{"n": 1}]}))
        assert read[-1] == {"n": 1}

    def in_child(n):
        work()
"""

# Watches a child: one that outlasts the bound is killed as hung. The bound is many times the
# longest the machine took so far, for the parent's start or for a child, and never under 30 s; each
# child that ends is reported on stdout as progress (run_forking).
WATCH_CHILDREN = """
    import os, select, sys, time

    slowest_s = [time.perf_counter() - STARTED]

    def end_child(n, step):
        try:
            step()
            os._exit(0)
        except BaseException as error:
            print("child", n, "failed:", repr(error), flush=True)
            os._exit(1)

    def watch(child, n):
        forked = time.perf_counter()
        exit_watch = os.pidfd_open(child)
        ended = select.select([exit_watch], [], [], max(30, 20 * slowest_s[0]))[0]
        os.close(exit_watch)
        if not ended:
            os.kill(child, 9)
            os.waitpid(child, 0)
            print("child", n, "hung", flush=True)
            return
        _, status = os.waitpid(child, 0)
        slowest_s[0] = max(slowest_s[0], time.perf_counter() - forked)
        if os.waitstatus_to_exitcode(status) != 0:
            print("child", n, "exit code", os.waitstatus_to_exitcode(status), flush=True)
        print(PROGRESS, flush=True)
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
    inside.wait()  # run_forking's watch bounds the wait
    fork_and_watch(0)
    leave.set()
    busy.join()
    print("parent done", flush=True)
"""


# Forks once, at a moment drawn at random, while another thread starts work(); the forking thread
# holds the GIL meanwhile, as a thread busy in Python does.
FORK_AS_WORK_STARTS = FORK_ONCE + """
    import random, threading

    busy = threading.Thread(target=work)
    busy.start()
    fork_at = time.perf_counter() + random.uniform(0, 0.03)
    while time.perf_counter() < fork_at:
        pass
    fork_and_watch(0)
    busy.join()
    print("parent done", flush=True)
"""

# Forks once while another thread runs work(): inside the first module that thread imports, if it
# imports one (it waits there until the fork is made), else once work() is over.
FORK_DURING_AN_IMPORT = FORK_ONCE + """
    import threading

    monitoring, moment, forked = sys.monitoring, threading.Event(), threading.Event()
    main = threading.get_ident()

    def module_starts(code, offset):
        if code.co_name == "<module>" and threading.get_ident() != main and not moment.is_set():
            moment.set()
            forked.wait()
        return monitoring.DISABLE

    monitoring.use_tool_id(monitoring.PROFILER_ID, "fork test")
    monitoring.register_callback(monitoring.PROFILER_ID, monitoring.events.PY_START, module_starts)
    monitoring.set_events(monitoring.PROFILER_ID, monitoring.events.PY_START)

    def work_then_fork():
        work()
        moment.set()

    busy = threading.Thread(target=work_then_fork)
    busy.start()
    moment.wait()
    monitoring.set_events(monitoring.PROFILER_ID, 0)
    child = os.fork()
    if child == 0:
        end_child(0, lambda: in_child(0))
    forked.set()
    watch(child, 0)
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


# A line the script prints each time a child ends; a script that prints none for many times the
# longest it took between two (and never less than two minutes) has hung.
PROGRESS = "child ended"
STARTED = "import time\nSTARTED = time.perf_counter()\n"


def watch_progress(process):
    """The script's stdout, less its progress lines, and its stderr, once it has ended. A script that
    stops making progress is ended whole (hung children too)."""
    read = {process.stdout: [], process.stderr: []}
    longest_s, last = 0.0, time.perf_counter()
    with selectors.DefaultSelector() as selector:
        for stream in read:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            ready = selector.select(max(120, 50 * longest_s))
            if not ready:
                os.killpg(process.pid, signal.SIGKILL)
                read[process.stdout].append(b"made no progress for too long, and was ended\n")
                break
            for key, _ in ready:
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                now = time.perf_counter()
                longest_s, last = max(longest_s, now - last), now
                read[key.fileobj].append(chunk)
    process.wait()
    stdout, stderr = (b"".join(read[stream]).decode() for stream in (process.stdout, process.stderr))
    return "".join(line for line in stdout.splitlines(keepends=True) if line != PROGRESS + "\n"), stderr


def run_forking(scenario, *arguments, forking=FORK_WHILE_RUNNING):
    """Runs the scenario, forking as `forking` says, in a session of its own, watched by
    watch_progress."""
    script = STARTED + textwrap.dedent(scenario) + f"PROGRESS = {PROGRESS!r}\n" + textwrap.dedent(forking)
    with subprocess.Popen([sys.executable, "-c", script, *arguments], cwd=TESTS, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True) as process:
        stdout, stderr = watch_progress(process)
    assert (process.returncode, stdout, stderr) == (0, "parent done\n", "")


def run_forking_in_fresh_processes(count, scenario, forking):
    """run_forking in `count` processes side by side: each forks once, at a moment of its own."""
    with ThreadPoolExecutor(count) as runs:
        for run in [runs.submit(run_forking, scenario, forking=forking) for _ in range(count)]:
            run.result()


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


def test_a_fork_during_the_first_tool_pool_call_hangs_neither_parent_nor_child():
    run_forking_in_fresh_processes(12, FORK_DURING_THE_FIRST_POOL_CALL, FORK_AS_WORK_STARTS)


def test_a_fork_while_a_thread_makes_its_first_read_of_a_channel_element_leaves_the_child_reading():
    run_forking_in_fresh_processes(4, FORK_DURING_THE_FIRST_READ, FORK_DURING_AN_IMPORT)
