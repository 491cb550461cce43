"""Writers of one thread in several processes: a run holds its thread in the store, so a second
writer is refused at its start, before it writes, sends or runs anything; and a save is still
refused when the thread moved on since its writer read it (a writer whose hold lapsed), so no turn
is lost without a word.

Each writer is a process of its own (tests/fixtures/concurrent_writers.py) on one SQLite file or
one PostgreSQL database. Gates stop a writer at a chosen point, so every race here runs the same
way each time: the test opens the gates in the order the case needs."""

import json
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import uuid
from contextlib import closing
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import quote

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.checkpoint_stores import DictCheckpointStore, psql
from fixtures.concurrent_writers import awaited, open_store, write, writer_engine
from fixtures.graphs import chain, definition, registry_of
from fixtures.python_tools import Tool

TESTS = Path(__file__).parents[1]
WAIT_S = 120  # what a writer may take to reach a gate or end, on the busiest machine


@pytest.fixture(params=["sqlite", "postgres"])
def shared(request, tmp_path):
    """What the writers share: a store (its kind and where it is) and the folder of their gates."""
    target = request.getfixturevalue("postgres_dsn") if request.param == "postgres" else str(tmp_path / "shared.db")
    gates = tmp_path / "gates"
    gates.mkdir()
    return SimpleNamespace(kind=request.param, target=target, gates=gates)


class Writer:
    """A writer process (see fixtures.concurrent_writers for the arguments)."""

    def __init__(self, shared, thread, action, label, gate="", hold="", hold_seconds="", launcher=()):
        arguments = [str(shared.gates), shared.kind, shared.target, thread, action, label, gate, hold, hold_seconds]
        self.process = subprocess.Popen([*launcher, sys.executable, "-m", "fixtures.concurrent_writers", *arguments],
                                        cwd=TESTS, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip

    def outcome(self):
        try:
            stdout, stderr = self.process.communicate(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            stdout, stderr = self.process.communicate()
        assert self.process.returncode == 0, stderr
        return json.loads(stdout.splitlines()[-1])


def reached(shared, gate):
    deadline = time.monotonic() + WAIT_S
    while not (shared.gates / f"{gate}.reached").exists():
        assert time.monotonic() < deadline, f"no writer reached gate {gate}"
        time.sleep(0.01)


def open_gate(shared, gate):
    (shared.gates / f"{gate}.open").touch()


def local_engine(shared, hold_seconds=""):
    return writer_engine(open_store(shared.kind, shared.target, hold_seconds), shared.gates)


def seeded_thread(shared):
    """A thread that holds one turn: "seed" and its reply."""
    thread = f"writers-{uuid.uuid4().hex}"
    write(local_engine(shared), thread, "run", "seed", "", "")
    return thread


def replies_run(shared):
    """The replies the writers' nodes made, in every process, the seed's included."""
    ran = shared.gates / "ran.log"
    return ran.read_text().splitlines() if ran.exists() else []


def assert_refused(outcome, thread):
    """Refused at its save, or before it when a renewal found its hold taken first."""
    assert outcome.get("error") in ("CheckpointConflictError", "ThreadHoldLostError"), outcome
    assert f"'{thread}'" in outcome["message"] and "another run or process" in outcome["message"]


def assert_busy(outcome, thread, where="in another process (pid "):
    assert outcome.get("error") == "ThreadBusyError", outcome
    assert outcome["message"].startswith(f"Thread '{thread}' is already running {where}"), outcome
    assert "refused before it wrote, sent or ran anything" in outcome["message"]


def assert_kept(shared, thread, turns):
    """The thread's state holds `turns`, and its history is one line: each checkpoint's parent is
    the one saved before it."""
    engine = local_engine(shared)
    assert engine.get_state(thread)["channels"]["turns"]["value"] == turns
    history = engine.get_state_history(thread)
    assert [newer.parent_id for newer in history] == [older.id for older in history[1:]] + [""]


SEED = ["seed", "reply to seed"]
WRITERS = ["run", "run_async", "update", "resume", "resume_from_latest"]


def holding_writer(shared, thread, action):
    """A writer of `action` stopped while it holds the thread: a run inside its node (its input
    saved), an update while its input is written. Returns it and its gate."""
    if action == "update":
        return Writer(shared, thread, action, "first", gate="first"), "first"
    return Writer(shared, thread, action, "first", hold="first"), "first"


def resumable_thread(shared):
    """A seeded thread whose latest checkpoint has a run's step still to do, which stops at gate
    "first" when it runs: what an approval resumes."""
    thread = seeded_thread(shared)
    local_engine(shared).update_state(thread, {"turns": ["first"], "hold": "first"}, as_node=bx.START_NODE)
    return thread


@pytest.mark.parametrize("first", ["run", "run_async", "update", "resume", "resume_from_latest"])
@pytest.mark.parametrize("second", WRITERS)
def test_a_writer_of_a_thread_another_process_runs_is_refused_at_once_having_done_nothing(shared, first, second):
    resuming = first.startswith("resume")
    thread = resumable_thread(shared) if resuming else seeded_thread(shared)
    holder, gate = holding_writer(shared, thread, first)
    reached(shared, gate)
    history = [c.id for c in local_engine(shared).get_state_history(thread)]
    assert_busy(Writer(shared, thread, second, "second").outcome(), thread)
    assert [c.id for c in local_engine(shared).get_state_history(thread)] == history  # nothing written
    open_gate(shared, gate)
    assert holder.outcome() == {"ok": True}
    replies = [] if first == "update" else ["reply to first"]
    assert_kept(shared, thread, [*SEED, "first", *replies])
    assert replies_run(shared) == ["reply to seed", *replies]  # the second ran no node


def test_a_run_in_this_process_is_refused_before_it_calls_the_model_or_a_tool(shared, model_server):
    thread = seeded_thread(shared)
    holder, gate = holding_writer(shared, thread, "run")
    reached(shared, gate)
    lookup = Tool()
    engine = agent(schema_provider(model_server), [lookup], store=open_store(shared.kind, shared.target))
    for run in (engine.run, lambda config: awaited(lambda: engine.run_async(config))):
        with pytest.raises(bx.ThreadBusyError, match=f"^Thread '{thread}' is already running in another process"):
            run(asks("hello", thread_id=thread, resume_if_exists=True))
    assert (model_server.requests, lookup.calls) == ([], [])
    open_gate(shared, gate)
    assert holder.outcome() == {"ok": True}
    assert_kept(shared, thread, [*SEED, "first", "reply to first"])


def ending_run(input):
    """A node that ends its run as the "ending" channel says."""
    ending = input.state.get("ending")
    if ending == "raises":
        raise ValueError("the node failed")
    if ending == "interrupts":
        raise bx.NodeInterrupt("needs approval", {"question": "go on?"})
    if ending == "is cancelled":
        input.ctx.cancel_token.cancel()  # the run stops before its next step
    return [bx.ChannelWrite("ending", "returned")]


@pytest.mark.parametrize("ending", ["returns", "raises", "interrupts", "is cancelled"])
@pytest.mark.parametrize("run", ["run", "run_async"])
def test_a_run_lets_its_thread_go_however_it_ends(shared, ending, run):
    graph = definition({"end": "end", "after": "end"}, chain("end", "after"), {"ending": None})
    engine, other = (bx.GraphEngine.compile(graph, bx.NodeContext(), open_store(shared.kind, shared.target),
                                            registry=registry_of(end=ending_run)) for _ in range(2))  # fmt: skip
    thread = f"endings-{uuid.uuid4().hex}"
    config = bx.RunConfig(thread_id=thread, input={"ending": ending})
    try:
        engine.run(config) if run == "run" else awaited(lambda: engine.run_async(config))
    except Exception as error:
        assert ending in ("raises", "is cancelled"), error
    assert hold_of(shared, thread) is None
    other.update_state(thread, {"ending": "free"})  # refused while any other engine held the thread


def test_a_hold_whose_process_was_killed_is_taken_over_at_once(shared):
    thread = seeded_thread(shared)
    holder, gate = holding_writer(shared, thread, "run")
    reached(shared, gate)
    holder.process.send_signal(signal.SIGKILL)
    holder.process.wait(WAIT_S)
    # The store's hold time is the default half a minute: no wait for it here.
    write(local_engine(shared), thread, "run", "second", "", "")
    assert_kept(shared, thread, [*SEED, "first", "second", "reply to second"])


def running(pid):
    """Whether process `pid` (of this pid namespace) runs: it exists and is not a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def test_a_hold_of_a_killed_process_in_another_pid_namespace_lapses_by_time(shared):
    """A worker of a restarted container: the holder's pid means nothing in this process's pid
    namespace, so its hold is waited out however plainly its process is gone."""
    container = ("unshare", "--pid", "--fork", "--kill-child", "--mount-proc")  # a container's own /proc
    if subprocess.run([*container, "true"], capture_output=True).returncode != 0:
        pytest.skip("this process may not make a pid namespace")
    thread = seeded_thread(shared)
    holder = Writer(shared, thread, "run", "first", hold="first", hold_seconds="2", launcher=container)
    reached(shared, "first")
    [pid] = Path(f"/proc/{holder.process.pid}/task/{holder.process.pid}/children").read_text().split()
    holder.process.send_signal(signal.SIGKILL)  # and the writer with it
    holder.process.wait(WAIT_S)
    engine = local_engine(shared)
    deadline = time.monotonic() + WAIT_S
    while running(pid):
        assert time.monotonic() < deadline, "the writer outlived its namespace"
        time.sleep(0.01)
    assert_busy(attempt(engine, thread), thread, "in another process (pid 1 on another machine)")
    while (outcome := attempt(engine, thread)) != {"ok": True}:
        assert_busy(outcome, thread)
        assert time.monotonic() < deadline, "the killed holder's hold never lapsed"
        time.sleep(0.05)
    assert_kept(shared, thread, [*SEED, "first", "second", "reply to second"])


def test_a_stopped_holder_keeps_its_thread_until_the_hold_lapses_then_its_save_is_refused(shared):
    thread = seeded_thread(shared)
    holder = Writer(shared, thread, "run", "first", hold="first", hold_seconds="1")
    reached(shared, "first")
    holder.process.send_signal(signal.SIGSTOP)
    try:
        engine = local_engine(shared)
        assert_busy(attempt(engine, thread), thread)
        deadline = time.monotonic() + WAIT_S
        while (outcome := attempt(engine, thread)) != {"ok": True}:
            assert_busy(outcome, thread)
            assert time.monotonic() < deadline, "the stopped holder's hold never lapsed"
            time.sleep(0.05)
    finally:
        holder.process.send_signal(signal.SIGCONT)
    open_gate(shared, "first")
    assert_refused(holder.outcome(), thread)
    assert_kept(shared, thread, [*SEED, "first", "second", "reply to second"])


def attempt(engine, thread):
    """A run of "second" on the thread, as the writer processes report it."""
    try:
        write(engine, thread, "run", "second", "", "")
    except bx.ThreadBusyError as error:
        return {"error": type(error).__name__, "message": str(error)}
    return {"ok": True}


def hold_of(shared, thread):
    """The thread's hold: (holder, expires at, the database's clock now), milliseconds since the
    epoch; None when nobody holds it."""
    if shared.kind == "sqlite":
        with closing(sqlite3.connect(shared.target)) as database:
            return database.execute(
                "SELECT holder, expires_at, CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER) "
                "FROM brindlax_thread_holds WHERE thread_id = ?", (thread,)).fetchone()  # fmt: skip
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    statement = ("SELECT holder, expires_at, (extract(epoch FROM clock_timestamp()) * 1000)::bigint "
                 "FROM brindlax_thread_holds WHERE thread_id = :'thread'")  # fmt: skip
    answer = subprocess.run(["psql", shared.target, "-At", "-v", f"thread={thread}"], input=statement,
                            check=True, capture_output=True, text=True).stdout.strip()  # fmt: skip
    if not answer:
        return None
    holder, expires, now = answer.split("|")
    return holder, int(expires), int(now)


def test_a_live_run_keeps_its_hold_while_its_node_keeps_the_gil_past_the_hold_time(shared):
    thread = seeded_thread(shared)
    gate = "first-keeping-gil"
    holder = Writer(shared, thread, "run", "first", hold=gate, hold_seconds="1")
    reached(shared, gate)
    first_holder, first_expiry, _ = hold_of(shared, thread)
    deadline = time.monotonic() + WAIT_S
    while (held := hold_of(shared, thread))[2] <= first_expiry + 1000:  # well past its first expiry
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert held[0] == first_holder and held[1] > held[2]  # renewed: still the first run's
    assert_busy(attempt(local_engine(shared), thread), thread)
    open_gate(shared, gate)
    assert holder.outcome() == {"ok": True}
    assert hold_of(shared, thread) is None  # let go at its end
    assert_kept(shared, thread, [*SEED, "first", "reply to first"])


def checkpoint_of(thread):
    checkpoint = bx.Checkpoint()
    checkpoint.id, checkpoint.thread_id = bx.Checkpoint.generate_id(), thread
    checkpoint.channel_values = {"n": 1}
    return checkpoint


def test_a_store_saves_only_on_the_latest_checkpoint_it_is_told(engine_store):
    thread = f"direct-{uuid.uuid4().hex}"
    first, second = checkpoint_of(thread), checkpoint_of(thread)
    engine_store.save_if_latest(first, "")  # the thread has none yet
    with pytest.raises(bx.CheckpointConflictError, match=f"'{thread}'"):
        engine_store.save_if_latest(second, "")
    assert engine_store.load_by_id(second.id) is None
    engine_store.save_if_latest(second, first.id)
    engine_store.save_if_latest(second, second.id)  # saved again: replaced in its place
    with pytest.raises(bx.CheckpointConflictError):
        engine_store.save_if_latest(checkpoint_of(thread), first.id)
    assert [c.id for c in engine_store.list(thread)] == [second.id, first.id]


def store_of(kind, request, tmp_path):
    if kind == "memory":
        return bx.InMemoryCheckpointStore()
    return open_store(kind, request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "b.db"))


def run_held_in_a_thread(engine, thread, gates):
    """Starts a run of "first" on another Python thread, stopped inside its node at gate "first";
    returns a function that opens the gate and gives back what the run raised, if anything."""
    failures = []

    def held_run():
        try:
            write(engine, thread, "run", "first", "", "first")
        except Exception as error:
            failures.append(error)

    running = threading.Thread(target=held_run)
    running.start()
    reached(SimpleNamespace(gates=gates), "first")

    def finish():
        (gates / "first.open").touch()
        running.join(WAIT_S)
        return failures

    return finish


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_engines_of_one_process_that_share_a_store_refuse_each_others_runs_of_a_held_thread(kind, request, tmp_path):
    store = store_of(kind, request, tmp_path)
    first, second = writer_engine(store, tmp_path), writer_engine(store, tmp_path)
    thread = f"engines-{uuid.uuid4().hex}"
    write(first, thread, "run", "seed", "", "")
    finish = run_held_in_a_thread(first, thread, tmp_path)
    try:
        with pytest.raises(bx.ThreadBusyError, match=f"^Thread '{thread}' is already running on another engine of this process"):  # fmt: skip
            write(second, thread, "run", "second", "", "")
    finally:
        assert finish() == []
    assert second.get_state(thread)["channels"]["turns"]["value"] == [*SEED, "first", "reply to first"]


class HoldingStore(DictCheckpointStore):
    """A Python store that keeps thread holds, as docs/checkpoints.md asks of one."""

    def __init__(self):
        super().__init__()
        self.holders, self.calls = {}, []

    def hold_thread(self, thread_id, holder):
        self.calls.append(("hold", holder))
        if self.holders.setdefault(thread_id, holder) != holder:
            raise bx.ThreadBusyError(f"Thread '{thread_id}' is held by another run")

    def renew_thread_hold(self, thread_id, holder):
        self.calls.append(("renew", holder))

    def release_thread(self, thread_id, holder):
        self.calls.append(("release", holder))
        if self.holders.get(thread_id) == holder:
            del self.holders[thread_id]


def test_a_python_store_that_keeps_holds_refuses_a_second_engines_run_of_a_held_thread(tmp_path):
    store = HoldingStore()
    first, second = writer_engine(store, tmp_path), writer_engine(store, tmp_path)
    finish = run_held_in_a_thread(first, "py", tmp_path)
    try:
        with pytest.raises(bx.ThreadBusyError, match="^Thread 'py' is held by another run$"):
            write(second, "py", "run", "second", "", "")
    finally:
        assert finish() == []
    (_, held), (_, refused), (_, released) = store.calls
    assert store.calls == [("hold", held), ("hold", refused), ("release", held)] and held != refused
    assert store.holders == {}
    assert second.get_state("py")["channels"]["turns"]["value"] == ["first", "reply to first"]


def test_a_python_store_without_holds_lets_a_second_engine_run_a_running_thread(tmp_path):
    store = DictCheckpointStore()  # no cross-process guarantee (docs/checkpoints.md)
    first, second = writer_engine(store, tmp_path), writer_engine(store, tmp_path)
    finish = run_held_in_a_thread(first, "py", tmp_path)
    try:
        write(second, "py", "run", "second", "", "")
    finally:
        assert finish() == []
    assert second.get_state("py")["channels"]["turns"]["value"] == ["first", "reply to first"]


def test_holds_work_through_pgbouncer(pgbouncer_dsn, tmp_path):
    gates = tmp_path / "gates"
    gates.mkdir()
    shared = SimpleNamespace(kind="postgres", target=pgbouncer_dsn, gates=gates)
    thread = seeded_thread(shared)
    holder, gate = holding_writer(shared, thread, "run")
    reached(shared, gate)
    assert_busy(Writer(shared, thread, "run", "second").outcome(), thread)
    assert_busy(attempt(local_engine(shared), thread), thread)
    open_gate(shared, gate)
    assert holder.outcome() == {"ok": True}
    assert attempt(local_engine(shared), thread) == {"ok": True}
    assert_kept(shared, thread, [*SEED, "first", "reply to first", "second", "reply to second"])


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_a_branch_from_an_older_checkpoint_and_a_fork_still_save(kind, request, tmp_path):
    store = store_of(kind, request, tmp_path)
    engine = writer_engine(store, tmp_path)
    thread = f"branch-{uuid.uuid4().hex}"
    write(engine, thread, "run", "one", "", "")
    write(engine, thread, "run", "two", "", "")
    turn_one_input = engine.get_state_history(thread)[-1]  # its node still to run
    engine.resume_from(bx.RunConfig(thread_id=thread), turn_one_input.id)
    write(engine, thread, "run", "three", "", "")
    engine.update_state(thread, {"turns": ["four"]})
    assert engine.get_state(thread)["channels"]["turns"]["value"] == ["one", "reply to one", "three",
                                                                       "reply to three", "four"]  # fmt: skip
    copy = f"{thread}-copy"
    engine.fork(thread, copy)
    write(engine, copy, "run", "five", "", "")
    assert engine.get_state(copy)["channels"]["turns"]["value"][-2:] == ["five", "reply to five"]


class HeadCheckingStore(DictCheckpointStore):
    """A Python store that saves on condition, as docs/checkpoints.md asks of one."""

    def __init__(self):
        super().__init__()
        self.expected = []
        self.others_saved = False  # as if another process saved to every thread meanwhile

    def save_if_latest(self, checkpoint, expected_latest_id):
        self.expected.append(expected_latest_id)
        latest = self.load_latest(checkpoint.thread_id)
        if self.others_saved or (latest.id if latest else "") not in (expected_latest_id, checkpoint.id):
            raise bx.CheckpointConflictError(f"thread '{checkpoint.thread_id}' moved on")
        self.save(checkpoint)


def test_a_python_store_is_told_what_each_save_expects_and_its_refusal_ends_the_run(tmp_path):
    store = HeadCheckingStore()
    engine = writer_engine(store, tmp_path)
    write(engine, "py", "run", "one", "", "")
    write(engine, "py", "run", "two", "", "")
    ids = [c.id for c in reversed(store.list("py", 10))]
    assert store.expected == ["", *ids[:-1]]  # each save names the checkpoint saved before it
    store.others_saved = True
    with pytest.raises(bx.CheckpointConflictError, match="'py' moved on"):
        write(engine, "py", "run", "three", "", "")


def test_resume_from_the_latest_checkpoint_continues_it_and_from_an_older_one_branches(tmp_path):
    store = HeadCheckingStore()
    engine = writer_engine(store, tmp_path)
    write(engine, "py", "run", "one", "", "")
    engine.update_state("py", {"turns": ["two"]}, as_node=bx.START_NODE)  # its step still to run
    history = [c.id for c in store.list("py", 10)]
    latest, older = history[0], history[-1]  # the first run's input: its step still to run
    store.expected.clear()
    engine.resume_from(bx.RunConfig(thread_id="py"), latest)
    assert store.expected[0] == latest  # saved on condition that it is still the latest
    store.expected.clear()
    engine.resume_from(bx.RunConfig(thread_id="py"), older)
    assert older not in store.expected  # a deliberate branch: its first save is unconditional


def long_value_checkpoint(thread):
    """A checkpoint whose value is too long for its row: it is saved with its blob."""
    checkpoint = checkpoint_of(thread)
    checkpoint.channel_values = {"n": "x" * 4096}
    return checkpoint


def waiting_while(condition):
    """A psql statement that waits while `condition` holds, two minutes at most."""
    return f"""DO $$
DECLARE
    deadline timestamptz := clock_timestamp() + interval '120 seconds';
BEGIN
    WHILE {condition}
          AND clock_timestamp() < deadline LOOP
        PERFORM pg_sleep(0.01);
    END LOOP;
END
$$;
"""


HOLDER_SCRIPT = (
    """
BEGIN;
INSERT INTO brindlax_heads (thread_id, latest_id) VALUES (:'thread', :'other')
    ON CONFLICT (thread_id) DO UPDATE SET latest_id = excluded.latest_id;
INSERT INTO brindlax_checkpoints (id, thread_id, parent_id, current_node, next_nodes, interrupt_phase,
    barrier_state, channel_versions, metadata, channel_values, step, timestamp, schema_version)
VALUES (:'other', :'thread', :'parent', '', '[]', 0, '{}', '{}', '{}', '{}', 1, 0, 1);
\\! touch GATE
"""
    + waiting_while("NOT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'transactionid' AND NOT granted)")
    + """
COMMIT;
"""
)


def with_isolation(dsn, isolation):
    """The dsn, with `isolation` as its sessions' default transaction isolation."""
    setting = quote(f"-c default_transaction_isolation={isolation.replace(' ', chr(92) + ' ')}")
    return f"{dsn}{'&' if '?' in dsn else '?'}options={setting}"


def psql_holding(dsn, script, gate, variables, what):
    """A psql session running `script` (with `variables` set), once it has taken `what` and touched
    `gate`, where the script says GATE."""
    holder = subprocess.Popen(["psql", dsn, "-q", "-v", "ON_ERROR_STOP=1",
                               *(f"-v{name}={value}" for name, value in variables.items())],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    holder.stdin.write(script.replace("GATE", shlex.quote(str(gate))))
    holder.stdin.close()
    deadline = time.monotonic() + WAIT_S
    while not gate.exists():
        assert holder.poll() is None, holder.stderr.read()
        assert time.monotonic() < deadline, f"the holder never took {what}"
        time.sleep(0.01)
    return holder


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read", "serializable"])
@pytest.mark.parametrize(("make", "first_save"), [(checkpoint_of, False), (long_value_checkpoint, False),
                                                  (checkpoint_of, True)],
                         ids=["values in the row", "a blob", "a thread's first save"])  # fmt: skip
def test_a_postgres_save_waiting_on_the_thread_sees_what_the_writer_before_it_committed(postgres_dsn, tmp_path,
                                                                                        make, first_save,
                                                                                        isolation):  # fmt: skip
    """Another writer holds the thread's head and commits a checkpoint while the save waits for the
    head: the save's check, made after the wait, sees that checkpoint and refuses, whatever the
    isolation the store's sessions default to."""
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    store = open_store("postgres", with_isolation(postgres_dsn, isolation))
    thread = f"waiting-{uuid.uuid4().hex}"
    first, other = make(thread), bx.Checkpoint.generate_id()
    if not first_save:
        store.save_if_latest(first, "")
    variables = {"thread": thread, "other": other, "parent": "" if first_save else first.id}
    holder = psql_holding(postgres_dsn, HOLDER_SCRIPT, tmp_path / "locked", variables, "the thread's head")
    second = make(thread)
    with pytest.raises(bx.CheckpointConflictError, match=f"'{thread}'"):
        store.save_if_latest(second, "" if first_save else first.id)  # waits until the holder commits
    assert holder.wait(WAIT_S) == 0, holder.stderr.read()
    assert store.load_by_id(second.id) is None
    assert store.load_latest(thread).id == other


NEVER_MS = 9_000_000_000_000_000  # an expiry, in milliseconds since the epoch, no test outlives
NO_WAITER = "NOT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'transactionid' AND NOT granted)"

# Takes the thread's hold for a run of a process on another machine, and commits once another
# transaction waits for the row.
TAKER_SCRIPT = (
    """
BEGIN;
INSERT INTO brindlax_thread_holds (thread_id, holder, machine, pid, process_started, expires_at)
VALUES (:'thread', 'other run', 'another machine', 4242, 0, :never);
\\! touch GATE
"""
    + waiting_while(NO_WAITER)
    + """
COMMIT;
"""
)


def test_a_hold_another_process_takes_at_the_same_moment_is_busy_whatever_the_default_isolation(
        strict_postgres_dsn, tmp_path):  # fmt: skip
    """A run's take of the hold waits for the other's, then finds the thread held (where a stricter
    isolation than READ COMMITTED would refuse the take for a row made after its snapshot)."""
    engine = writer_engine(open_store("postgres", strict_postgres_dsn), tmp_path)
    thread = f"taken-{uuid.uuid4().hex}"
    taker = psql_holding(strict_postgres_dsn, TAKER_SCRIPT, tmp_path / "taking", {"thread": thread, "never": NEVER_MS},
                         "the hold")  # fmt: skip
    outcome = attempt(engine, thread)  # waits until the taker commits
    assert_busy(outcome, thread, where="in another process (pid 4242 on another machine)")
    assert taker.wait(WAIT_S) == 0, taker.stderr.read()


# Counts a reference more to the value, as another thread's save does, and commits once another
# transaction waits for the value's row.
COUNTER_SCRIPT = (
    """
BEGIN;
UPDATE brindlax_blobs SET refs = refs + 1 WHERE value = :'value';
\\! touch GATE
"""
    + waiting_while(NO_WAITER)
    + """
COMMIT;
"""
)


def references_to(dsn, value):
    statement = "SELECT refs FROM brindlax_blobs WHERE value = :'value'"
    answer = subprocess.run(["psql", dsn, "-At", "-v", f"value={json.dumps(value)}"], input=statement, check=True,
                            capture_output=True, text=True).stdout  # fmt: skip
    return int(answer)


def saved_thread(store, value):
    checkpoint = checkpoint_of(f"sharing-{uuid.uuid4().hex}")
    checkpoint.channel_values = {"prompt": value}
    store.save_if_latest(checkpoint, "")
    return checkpoint.thread_id


def save_another_thread(store, thread, value):
    return [thread, saved_thread(store, value)]


def delete_the_thread(store, thread, value):
    store.delete_thread(thread)
    return []


@pytest.mark.parametrize("write", [save_another_thread, delete_the_thread])
def test_a_write_waiting_for_a_shared_values_count_succeeds_whatever_the_default_isolation(strict_postgres_dsn,
                                                                                           tmp_path, write):  # fmt: skip
    """Another thread's save holds the row that counts a value's references: the write waits for it,
    then counts on from what it committed."""
    store = open_store("postgres", strict_postgres_dsn)
    value = "a prompt every thread shares " * 100  # too long for a checkpoint's row
    thread = saved_thread(store, value)
    counter = psql_holding(strict_postgres_dsn, COUNTER_SCRIPT, tmp_path / "counting",
                           {"value": json.dumps(value)}, "the value's row")  # fmt: skip
    kept = write(store, thread, value)  # waits until the counter commits
    assert counter.wait(WAIT_S) == 0, counter.stderr.read()
    assert [store.load_latest(t).channel_values for t in kept] == [{"prompt": value}] * len(kept)
    assert references_to(strict_postgres_dsn, value) == len(kept) + 1  # and the counter's


def made_before_the_heads(dsn):
    """Makes the test database one of layout 3, which kept no heads and checked saves with a function,
    holding two threads of three checkpoints each; returns them by thread."""
    store = open_store("postgres", dsn)
    threads = [f"upgraded-{uuid.uuid4().hex}" for _ in range(2)]
    saved = {thread: [checkpoint_of(thread) for _ in range(3)] for thread in threads}
    for checkpoints in saved.values():
        for checkpoint in checkpoints:
            store.save(checkpoint)
    psql(dsn, "DROP TABLE brindlax_heads; UPDATE brindlax_layout SET version = 3; "
              "CREATE FUNCTION brindlax_require_latest(thread text, expected text) RETURNS boolean "
              "LANGUAGE sql AS 'SELECT true'")  # fmt: skip
    return saved


def assert_heads_are_the_latest(store, saved):
    for thread, (oldest, older, latest) in saved.items():
        for expected in ("", oldest.id, older.id):
            with pytest.raises(bx.CheckpointConflictError):
                store.save_if_latest(checkpoint_of(thread), expected)
        newest = checkpoint_of(thread)
        store.save_if_latest(newest, latest.id)
        assert [c.id for c in store.list(thread)] == [newest.id, latest.id, older.id, oldest.id]


def test_a_postgres_database_made_before_the_heads_gains_them_at_the_next_start(postgres_dsn):
    saved = made_before_the_heads(postgres_dsn)
    assert_heads_are_the_latest(open_store("postgres", postgres_dsn), saved)
    with pytest.raises(subprocess.CalledProcessError):
        psql(postgres_dsn, "SELECT brindlax_require_latest('', '')")


SCHEMA_HOLDER_SCRIPT = (
    """
BEGIN;
SELECT pg_advisory_xact_lock(7093848285914095992);
\\! touch GATE
"""
    + waiting_while("(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted) < 2")
    + """
COMMIT;
"""
)

OPEN_STORE_SCRIPT = "import sys, brindlax_engine as bx; bx.PostgresCheckpointStore(sys.argv[1], pool_size=1)"


def test_two_processes_that_open_a_postgres_database_made_before_the_heads_at_once_both_start(postgres_dsn,
                                                                                                tmp_path):  # fmt: skip
    """Both wait for the tables' lock, which a third session holds until both wait: the first to get it
    fills the heads, the second finds them filled."""
    saved = made_before_the_heads(postgres_dsn)
    holder = psql_holding(postgres_dsn, SCHEMA_HOLDER_SCRIPT, tmp_path / "locked", {}, "the tables' lock")
    openers = [subprocess.Popen([sys.executable, "-c", OPEN_STORE_SCRIPT, postgres_dsn], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(2)]  # fmt: skip
    assert holder.wait(WAIT_S) == 0, holder.stderr.read()
    for opener in openers:
        _, stderr = opener.communicate(timeout=WAIT_S)
        assert opener.returncode == 0, stderr
    assert_heads_are_the_latest(open_store("postgres", postgres_dsn), saved)


# Forks inside its run's node; the child goes on with the run to its end, then exits. Meanwhile the
# parent waits for the child, then tells whether another holder may take the thread.
FORK_INSIDE_A_HELD_RUN = """
import os, sys, warnings
import brindlax_engine as bx
from fixtures.concurrent_writers import open_store
from fixtures.graphs import chain, definition, registry_of

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
kind, target, thread = sys.argv[1:]
parent = os.getpid()


def fork_inside(input):
    if os.getpid() == parent and (child := os.fork()) != 0:
        os.waitpid(child, 0)
        try:
            open_store(kind, target).hold_thread(thread, "another holder")
            print("free", flush=True)
        except bx.ThreadBusyError:
            print("held", flush=True)
    return []


def compiled():
    graph = definition({"fork": "fork"}, chain("fork"))
    return bx.GraphEngine.compile(graph, bx.NodeContext(), open_store(kind, target), registry=registry_of(fork=fork_inside))


try:
    compiled().run(bx.RunConfig(thread_id=thread))
except bx.CheckpointConflictError:
    pass  # the child saved the step first
if os.getpid() != parent:
    os._exit(0)
"""


def test_a_child_forked_inside_a_run_neither_renews_nor_lets_go_the_parents_hold(shared):
    thread = f"forked-{uuid.uuid4().hex}"
    script = subprocess.run([sys.executable, "-c", FORK_INSIDE_A_HELD_RUN, shared.kind, shared.target, thread],
                            cwd=TESTS, capture_output=True, text=True, timeout=WAIT_S)  # fmt: skip
    assert (script.returncode, script.stdout, script.stderr) == (0, "held\n", "")
    assert hold_of(shared, thread) is None  # the parent let it go at its run's end


def put_holds(shared, expiries):
    """Writes holds of runs of a process on another machine: a thread's expires at the given
    milliseconds since the epoch."""
    rows = [(thread, "gone run", "another machine", 4242, 0, expires) for thread, expires in expiries.items()]
    statement = "INSERT INTO brindlax_thread_holds VALUES (?, ?, ?, ?, ?, ?)"
    if shared.kind == "sqlite":
        with closing(sqlite3.connect(shared.target)) as database, database:
            database.executemany(statement, rows)
    else:
        psql(shared.target, "; ".join(statement.replace("?, ?, ?, ?, ?, ?", ", ".join(map(repr, row)))
                                      for row in rows))  # fmt: skip


def killed_holder(shared, thread):
    holder, gate = holding_writer(shared, thread, "run")
    reached(shared, gate)
    holder.process.send_signal(signal.SIGKILL)
    holder.process.wait(WAIT_S)


def lapsed_holder(shared, thread):
    put_holds(shared, {thread: 0})


def live_holder(shared, thread):
    holder, gate = holding_writer(shared, thread, "run")
    reached(shared, gate)
    return holder


@pytest.mark.parametrize("holder", [killed_holder, lapsed_holder, live_holder])
def test_deleting_a_thread_removes_its_hold_unless_a_live_run_has_it(shared, holder):
    thread = seeded_thread(shared)
    live = holder(shared, thread)
    open_store(shared.kind, shared.target).delete_thread(thread)
    if live is None:
        assert hold_of(shared, thread) is None
        return
    assert_busy(attempt(local_engine(shared), thread), thread)
    open_gate(shared, "first")
    assert_refused(live.outcome(), thread)  # its thread is gone
    assert hold_of(shared, thread) is None


def test_a_store_opening_removes_the_lapsed_holds_of_threads_without_checkpoints(shared):
    """What a killed run left on a thread deleted meanwhile goes; a live run's hold of a thread it has
    not saved yet stays."""
    lapsed, new = f"deleted-{uuid.uuid4().hex}", f"new-{uuid.uuid4().hex}"
    open_store(shared.kind, shared.target)
    put_holds(shared, {lapsed: 0, new: NEVER_MS})
    open_store(shared.kind, shared.target)
    assert (hold_of(shared, lapsed), hold_of(shared, new)[:2]) == (None, ("gone run", NEVER_MS))


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_database_made_before_holds_gains_their_table_when_a_store_opens_it(kind, request, tmp_path):
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "older.db")
    open_store(kind, target)
    if kind == "postgres":
        psql(target, "DROP TABLE brindlax_thread_holds")
    else:
        with closing(sqlite3.connect(target)) as database:
            database.execute("DROP TABLE brindlax_thread_holds")
    store, thread = open_store(kind, target), f"older-{uuid.uuid4().hex}"
    store.hold_thread(thread, "first")
    with pytest.raises(bx.ThreadBusyError, match=f"^Thread '{thread}' is already running on another engine"):
        store.hold_thread(thread, "second")
    store.release_thread(thread, "first")
    store.hold_thread(thread, "second")
    store.release_thread(thread, "second")


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_store_holds_threads_for_thirty_seconds_unless_told_otherwise(kind, request, tmp_path):
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "h.db")
    assert open_store(kind, target).thread_hold_seconds == 30.0
    assert open_store(kind, target, "2.5").thread_hold_seconds == 2.5


@pytest.mark.parametrize("seconds", [0, 0.05, 0.5, -1, float("nan"), float("inf"), 86401])
def test_a_hold_time_no_renewal_could_keep_is_refused(seconds, tmp_path):
    for make in (lambda: bx.SqliteCheckpointStore(str(tmp_path / "h.db"), thread_hold_seconds=seconds),
                 lambda: bx.PostgresCheckpointStore("postgresql://nobody@127.0.0.1:1/none", thread_hold_seconds=seconds)):  # fmt: skip
        with pytest.raises(ValueError, match="^thread_hold_seconds must be from 1 to 86400 seconds$"):
            make()
