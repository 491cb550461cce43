"""Writers of one thread in several processes: a save is refused when the thread moved on since its
writer read it, so no turn is lost without a word.

Each writer is a process of its own (tests/fixtures/concurrent_writers.py) on one SQLite file or
one PostgreSQL database. Gates stop a writer at a chosen point, so every race here runs the same
way each time: the test opens the gates in the order the case needs."""

import json
import shlex
import shutil
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import quote

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import DictCheckpointStore, psql
from fixtures.concurrent_writers import open_store, write, writer_engine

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

    def __init__(self, shared, thread, action, label, gate="", hold=""):
        arguments = [str(shared.gates), shared.kind, shared.target, thread, action, label, gate, hold]
        self.process = subprocess.Popen([sys.executable, "-m", "fixtures.concurrent_writers", *arguments],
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


def local_engine(shared):
    return writer_engine(open_store(shared.kind, shared.target), shared.gates)


def seeded_thread(shared):
    """A thread that holds one turn: "seed" and its reply."""
    thread = f"writers-{uuid.uuid4().hex}"
    write(local_engine(shared), thread, "run", "seed", "", "")
    return thread


def assert_refused(outcome, thread):
    assert outcome.get("error") == "CheckpointConflictError", outcome
    assert f"'{thread}'" in outcome["message"] and "another run or process" in outcome["message"]


def assert_kept(shared, thread, turns):
    """The thread's state holds `turns`, and its history is one line: each checkpoint's parent is
    the one saved before it."""
    engine = local_engine(shared)
    assert engine.get_state(thread)["channels"]["turns"]["value"] == turns
    history = engine.get_state_history(thread)
    assert [newer.parent_id for newer in history] == [older.id for older in history[1:]] + [""]


SEED = ["seed", "reply to seed"]


@pytest.mark.parametrize("run", ["run", "run_async"])
def test_of_two_runs_that_read_one_head_the_second_to_save_is_refused(shared, run):
    thread = seeded_thread(shared)
    first = Writer(shared, thread, run, "first", gate="first")
    second = Writer(shared, thread, run, "second", gate="second")
    reached(shared, "first")
    reached(shared, "second")  # both have read the thread; neither has saved
    open_gate(shared, "first")
    assert first.outcome() == {"ok": True}
    open_gate(shared, "second")
    assert_refused(second.outcome(), thread)
    assert_kept(shared, thread, [*SEED, "first", "reply to first"])


@pytest.mark.parametrize("run", ["run", "run_async"])
def test_a_run_another_run_overtook_while_its_node_worked_is_refused(shared, run):
    thread = seeded_thread(shared)
    first = Writer(shared, thread, run, "first", hold="first")
    reached(shared, "first")  # its input is saved; its node works
    assert Writer(shared, thread, run, "second").outcome() == {"ok": True}
    open_gate(shared, "first")
    assert_refused(first.outcome(), thread)
    # The second run read the first one's input checkpoint as the thread's latest and went on
    # from there: that input stays, the first run's step does not.
    assert_kept(shared, thread, [*SEED, "first", "second", "reply to second"])


@pytest.mark.parametrize("run", ["run", "run_async"])
def test_a_run_whose_thread_was_updated_while_its_node_worked_is_refused(shared, run):
    thread = seeded_thread(shared)
    running = Writer(shared, thread, run, "run", hold="run")
    reached(shared, "run")
    assert Writer(shared, thread, "update", "update").outcome() == {"ok": True}
    open_gate(shared, "run")
    assert_refused(running.outcome(), thread)
    assert_kept(shared, thread, [*SEED, "run", "update"])


@pytest.mark.parametrize("run", ["run", "run_async"])
def test_an_update_that_read_the_thread_before_a_run_saved_is_refused(shared, run):
    thread = seeded_thread(shared)
    update = Writer(shared, thread, "update", "update", gate="update")
    reached(shared, "update")  # it has read the thread's latest checkpoint
    assert Writer(shared, thread, run, "run").outcome() == {"ok": True}
    open_gate(shared, "update")
    assert_refused(update.outcome(), thread)
    assert_kept(shared, thread, [*SEED, "run", "reply to run"])


def test_two_engines_on_one_in_memory_store_refuse_the_overtaken_run(tmp_path):
    store = bx.InMemoryCheckpointStore()
    first, second = writer_engine(store, tmp_path), writer_engine(store, tmp_path)
    write(first, "memory", "run", "seed", "", "")
    failures = []

    def held_run():
        try:
            write(first, "memory", "run", "first", "", "first")
        except Exception as error:
            failures.append(error)

    running = threading.Thread(target=held_run)
    running.start()
    reached(SimpleNamespace(gates=tmp_path), "first")
    write(second, "memory", "run", "second", "", "")
    (tmp_path / "first.open").touch()
    running.join(WAIT_S)
    assert [type(error) for error in failures] == [bx.CheckpointConflictError]
    assert isinstance(failures[0], RuntimeError) and "'memory'" in str(failures[0])
    assert second.get_state("memory")["channels"]["turns"]["value"] == [*SEED, "first", "second", "reply to second"]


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


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_a_branch_from_an_older_checkpoint_and_a_fork_still_save(kind, request, tmp_path):
    store = bx.InMemoryCheckpointStore() if kind == "memory" else open_store(
        kind, request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "b.db"))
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


def long_value_checkpoint(thread):
    """A checkpoint whose value is too long for its row: it is saved with its blob."""
    checkpoint = checkpoint_of(thread)
    checkpoint.channel_values = {"n": "x" * 4096}
    return checkpoint


HOLDER_SCRIPT = """
BEGIN;
INSERT INTO brindlax_heads (thread_id, latest_id) VALUES (:'thread', :'other')
    ON CONFLICT (thread_id) DO UPDATE SET latest_id = excluded.latest_id;
INSERT INTO brindlax_checkpoints (id, thread_id, parent_id, current_node, next_nodes, interrupt_phase,
    barrier_state, channel_versions, metadata, channel_values, step, timestamp, schema_version)
VALUES (:'other', :'thread', :'parent', '', '[]', 0, '{}', '{}', '{}', '{}', 1, 0, 1);
\\! touch GATE
DO $$
DECLARE
    deadline timestamptz := clock_timestamp() + interval '120 seconds';
BEGIN
    WHILE NOT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'transactionid' AND NOT granted)
          AND clock_timestamp() < deadline LOOP
        PERFORM pg_sleep(0.01);
    END LOOP;
END
$$;
COMMIT;
"""


def with_isolation(dsn, isolation):
    """The dsn, with `isolation` as its sessions' default transaction isolation."""
    setting = quote(f"-c default_transaction_isolation={isolation.replace(' ', chr(92) + ' ')}")
    return f"{dsn}{'&' if '?' in dsn else '?'}options={setting}"


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read", "serializable"])
@pytest.mark.parametrize(("make", "first_save"), [(checkpoint_of, False), (long_value_checkpoint, False),
                                                  (checkpoint_of, True)],
                         ids=["values in the row", "a blob", "a thread's first save"])  # fmt: skip
def test_a_postgres_save_waiting_on_the_thread_sees_what_the_writer_before_it_committed(postgres_dsn, tmp_path,
                                                                                        make, first_save,
                                                                                        isolation):  # fmt: skip
    """Another writer holds the thread's head and commits a checkpoint while the save waits for the
    head: the save's check, made after the wait, sees that checkpoint and refuses, whatever the
    isolation of the store's transactions (a stricter one fails the save's first attempt, and the
    store tries again)."""
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    store = open_store("postgres", with_isolation(postgres_dsn, isolation))
    thread = f"waiting-{uuid.uuid4().hex}"
    first, other = make(thread), bx.Checkpoint.generate_id()
    if not first_save:
        store.save_if_latest(first, "")
    gate = tmp_path / "locked"
    variables = {"thread": thread, "other": other, "parent": "" if first_save else first.id}
    holder = subprocess.Popen(["psql", postgres_dsn, "-q", "-v", "ON_ERROR_STOP=1",
                               *(f"-v{name}={value}" for name, value in variables.items())],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    holder.stdin.write(HOLDER_SCRIPT.replace("GATE", shlex.quote(str(gate))))
    holder.stdin.close()
    deadline = time.monotonic() + WAIT_S
    while not gate.exists():
        assert holder.poll() is None, holder.stderr.read()
        assert time.monotonic() < deadline, "the holder never took the thread's head"
        time.sleep(0.01)
    second = make(thread)
    with pytest.raises(bx.CheckpointConflictError, match=f"'{thread}'"):
        store.save_if_latest(second, "" if first_save else first.id)  # waits until the holder commits
    assert holder.wait(WAIT_S) == 0, holder.stderr.read()
    assert store.load_by_id(second.id) is None
    assert store.load_latest(thread).id == other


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


SCHEMA_HOLDER_SCRIPT = """
BEGIN;
SELECT pg_advisory_xact_lock(7093848285914095992);
\\! touch GATE
DO $$
DECLARE
    deadline timestamptz := clock_timestamp() + interval '120 seconds';
BEGIN
    WHILE (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted) < 2
          AND clock_timestamp() < deadline LOOP
        PERFORM pg_sleep(0.01);
    END LOOP;
END
$$;
COMMIT;
"""

OPEN_STORE_SCRIPT = "import sys, brindlax_engine as bx; bx.PostgresCheckpointStore(sys.argv[1], pool_size=1)"


def test_two_processes_that_open_a_postgres_database_made_before_the_heads_at_once_both_start(postgres_dsn,
                                                                                                tmp_path):  # fmt: skip
    """Both wait for the tables' lock, which a third session holds until both wait: the first to get it
    fills the heads, the second finds them filled."""
    saved = made_before_the_heads(postgres_dsn)
    gate = tmp_path / "locked"
    holder = subprocess.Popen(["psql", postgres_dsn, "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    holder.stdin.write(SCHEMA_HOLDER_SCRIPT.replace("GATE", shlex.quote(str(gate))))
    holder.stdin.close()
    deadline = time.monotonic() + WAIT_S
    while not gate.exists():
        assert holder.poll() is None, holder.stderr.read()
        assert time.monotonic() < deadline, "the holder never took the tables' lock"
        time.sleep(0.01)
    openers = [subprocess.Popen([sys.executable, "-c", OPEN_STORE_SCRIPT, postgres_dsn], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(2)]  # fmt: skip
    assert holder.wait(WAIT_S) == 0, holder.stderr.read()
    for opener in openers:
        _, stderr = opener.communicate(timeout=WAIT_S)
        assert opener.returncode == 0, stderr
    assert_heads_are_the_latest(open_store("postgres", postgres_dsn), saved)
