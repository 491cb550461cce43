"""What holding a thread costs a run: no round trip to a PostgreSQL server of its own (the hold is
taken with the run's read of the thread and let go with its last save), and nothing kept when that
save is refused. And what making a PostgreSQL store costs: a handful of round trips, however many
connections its pool opens.

Round trips are counted by a loopback proxy in front of the server (fixtures/postgres_wire_counter.py):
the times the client waits for the server. The flushes a SQLite store makes are counted in
engine/tests/sqlite_durable_writes_test.cpp."""

import sqlite3
import subprocess
import uuid
from contextlib import closing

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import psql
from fixtures.graphs import chain, definition, registry_of
from fixtures.pgbouncer import dsn_at, server_of
from fixtures.postgres_wire_counter import WireCounter

ANSWER_DELAY_S = 0.05  # long enough that connections opened together are all seen opening


@pytest.fixture
def wire(postgres_dsn):
    host, port, *_ = server_of(postgres_dsn)
    with WireCounter(host, port) as counter:
        counter.dsn = dsn_at(postgres_dsn, counter.port)
        yield counter


def counted(wire, work):
    """The round trips work waits for, after one run of it that prepares its statements."""
    work()
    wire.reset()
    work()
    return wire.counts()["exchanges"]


def saves_after(store, latest, count):
    """Saves `count` checkpoints of latest's thread, each on condition that the one before is its latest."""
    for _ in range(count):
        checkpoint = bx.Checkpoint()
        checkpoint.id, checkpoint.thread_id = bx.Checkpoint.generate_id(), latest.thread_id
        checkpoint.channel_values, checkpoint.parent_id = latest.channel_values, latest.id
        store.save_if_latest(checkpoint, latest.id)
        latest = checkpoint


def turn(engine, thread_id):
    engine.run(bx.RunConfig(thread_id=thread_id, input={"n": 1}, resume_if_exists=True))


def read_point_then_save(store, thread, others=()):
    """What a state update or a fork reads and writes: the thread's latest checkpoint and the writes
    pending against it (and whether each of `others` has checkpoints), then one save."""
    latest = store.load_latest(thread)
    for other in others:
        store.load_latest(other)
    store.get_writes(thread, latest.id)
    saves_after(store, latest, 1)


# Each kind of held work, and the store calls it needs at the least, made straight on the store.
HELD_WORK = {
    "a turn": (lambda engine, thread: turn(engine, thread),
               lambda store, thread: saves_after(store, store.load_latest(thread), 2)),
    "a state update": (lambda engine, thread: engine.update_state(thread, {"n": 2}),
                       lambda store, thread: read_point_then_save(store, thread)),
    "a fork": (lambda engine, thread: engine.fork(thread, f"{thread}-{uuid.uuid4().hex}"),
               lambda store, thread: read_point_then_save(store, thread, [f"{thread}-{uuid.uuid4().hex}"])),
}  # fmt: skip


@pytest.mark.parametrize("work", list(HELD_WORK))
def test_held_work_waits_for_the_server_no_more_than_the_store_calls_it_needs(wire, work):
    held, needed = HELD_WORK[work]
    store = bx.PostgresCheckpointStore(wire.dsn, pool_size=1)
    engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a"), {"n": None}), bx.NodeContext(), store,
                                    registry=registry_of(a=lambda input: []))  # fmt: skip
    thread = f"costs-{uuid.uuid4().hex}"
    turn(engine, thread)
    assert counted(wire, lambda: held(engine, thread)) <= counted(wire, lambda: needed(store, thread))


def test_making_a_store_waits_for_a_handful_of_answers_however_large_its_pool(wire):
    wire.delay(ANSWER_DELAY_S)
    wire.reset()
    bx.PostgresCheckpointStore(wire.dsn, pool_size=8)
    made = wire.counts()
    assert made["connections"] == 8 and made["most_connecting"] == 8  # opened side by side
    assert made["exchanges"] <= 2


def held_rows(kind, target, thread):
    statement = "SELECT COUNT(*) FROM brindlax_thread_holds WHERE thread_id = "
    if kind == "sqlite":
        with closing(sqlite3.connect(target)) as database:
            return database.execute(statement + "?", (thread,)).fetchone()[0]
    psql(target, "SELECT 1")  # skips without psql
    answer = subprocess.run(["psql", target, "-At", "-v", f"thread={thread}"], input=statement + ":'thread'",
                            check=True, capture_output=True, text=True)  # fmt: skip
    return int(answer.stdout)


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_run_whose_last_save_is_refused_lets_its_thread_go(kind, request, tmp_path):
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "holds.db")
    store = bx.PostgresCheckpointStore(target, pool_size=2) if kind == "postgres" else bx.SqliteCheckpointStore(target)
    thread = f"refused-{uuid.uuid4().hex}"

    def overtaken(input):
        saves_after(store, store.load_latest(thread), 1)  # another writer moves the thread on meanwhile
        return []

    engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a"), {"n": None}), bx.NodeContext(), store,
                                    registry=registry_of(a=overtaken))  # fmt: skip
    with pytest.raises(bx.CheckpointConflictError):
        turn(engine, thread)
    assert held_rows(kind, target, thread) == 0
