"""PostgreSQL writes send their statements in batches: a failure anywhere in a batch must undo
the whole operation, report the statement that failed and leave the connection usable, and big
or concurrent writes must come out whole.

Failures are provoked with check constraints that refuse one marker value, added to the shared
test database for the duration of a test (psql runs the DDL).
"""

import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

from brindlax_engine import Checkpoint, PendingWrite, PostgresCheckpointStore
from fixtures.checkpoint_stores import psql

POISON = "poison-5c1e"  # the one value the constraints refuse
CONSTRAINT = "brindlax_test_refuses_poison"
REFUSED_BY_TABLE = {
    "brindlax_checkpoints": f"current_node <> '{POISON}'",
    "brindlax_checkpoint_blobs": f"channel <> '{POISON}'",
    "brindlax_blobs": f"value NOT LIKE '%{POISON}%'",
    "brindlax_writes": f"node_name <> '{POISON}'",
}


@pytest.fixture
def store(postgres_dsn):
    """A one-connection store whose tables refuse POISON while the test runs."""
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    store = PostgresCheckpointStore(postgres_dsn, pool_size=1)  # creates the tables
    drop = "; ".join(f"ALTER TABLE {table} DROP CONSTRAINT IF EXISTS {CONSTRAINT}" for table in REFUSED_BY_TABLE)
    add = "; ".join(f"ALTER TABLE {table} ADD CONSTRAINT {CONSTRAINT} CHECK ({check})"
                    for table, check in REFUSED_BY_TABLE.items())  # fmt: skip
    psql(postgres_dsn, f"BEGIN; {drop}; {add}; COMMIT")
    yield store
    psql(postgres_dsn, drop)


def make_checkpoint(thread_id, values, **fields):
    checkpoint = Checkpoint()
    checkpoint.id, checkpoint.thread_id, checkpoint.channel_values = Checkpoint.generate_id(), thread_id, values
    for name, value in fields.items():
        setattr(checkpoint, name, value)
    return checkpoint


def poison_row(checkpoint):
    checkpoint.current_node = POISON


def poison_channel_name(checkpoint):
    checkpoint.channel_values = {"a": uuid.uuid4().hex, POISON: uuid.uuid4().hex, "z": uuid.uuid4().hex}


def poison_channel_value(checkpoint):
    checkpoint.channel_values = {"a": uuid.uuid4().hex, "b": POISON}


@pytest.mark.parametrize(
    "poison",
    [poison_row, poison_channel_name, poison_channel_value],
    ids=["checkpoint-row", "channel-reference-mid-batch", "blob-after-references"],
)
def test_a_failing_save_keeps_the_version_it_would_replace(store, poison):
    thread_id = f"t-{uuid.uuid4()}"
    kept = make_checkpoint(thread_id, {"a": uuid.uuid4().hex, "b": uuid.uuid4().hex}, current_node="agent")
    store.save(kept)
    blobs = store.blob_count
    replacement = make_checkpoint(thread_id, kept.channel_values, current_node="agent")
    replacement.id = kept.id
    poison(replacement)

    with pytest.raises(RuntimeError, match=f"^PostgreSQL checkpoint store: .*{CONSTRAINT}"):
        store.save(replacement)

    loaded = store.load_by_id(kept.id)
    assert (loaded.current_node, loaded.channel_values) == ("agent", kept.channel_values)
    assert store.blob_count == blobs
    assert [c.id for c in store.list(thread_id)] == [kept.id]
    after = make_checkpoint(thread_id, {"a": uuid.uuid4().hex})
    store.save(after)  # the same connection, out of its failed transaction
    assert [c.id for c in store.list(thread_id)] == [after.id, kept.id]
    store.delete_thread(thread_id)  # reuses statements first prepared in the failed transaction
    assert store.blob_count == blobs - 2
    assert store.reconnect_count == 0


@pytest.mark.parametrize(
    "poison",
    [
        lambda checkpoint: setattr(checkpoint, "current_node", POISON),
        lambda checkpoint: setattr(checkpoint, "channel_values", {"a": 1, POISON: "x" * 2000}),
        lambda checkpoint: setattr(checkpoint, "channel_values", {"a": 1, "long": POISON * 200}),
    ],
    ids=["checkpoint-row", "channel-reference", "blob"],
)
def test_a_failing_first_save_writes_nothing(store, poison):
    # The first save of an id is one statement, in a batch of its own: a failure in any part of it undoes it all.
    thread_id = f"t-{uuid.uuid4()}"
    blobs = store.blob_count
    checkpoint = make_checkpoint(thread_id, {"a": 1, "long": uuid.uuid4().hex * 40})
    poison(checkpoint)
    with pytest.raises(RuntimeError, match=f"^PostgreSQL checkpoint store: .*{CONSTRAINT}"):
        store.save(checkpoint)
    assert (store.load_by_id(checkpoint.id), store.list(thread_id), store.blob_count) == (None, [], blobs)
    after = make_checkpoint(thread_id, {"a": 1, "long": uuid.uuid4().hex * 40})
    store.save(after)  # the same connection
    assert [c.id for c in store.list(thread_id)] == [after.id]
    store.delete_thread(thread_id)
    assert store.blob_count == blobs
    assert store.reconnect_count == 0


def test_a_failing_put_writes_keeps_the_write_it_would_replace(store):
    thread_id, checkpoint_id = f"t-{uuid.uuid4()}", Checkpoint.generate_id()
    write = PendingWrite()
    write.task_id, write.node_name, write.writes = "task", "worker", [{"channel": "out", "value": 1}]
    store.put_writes(thread_id, checkpoint_id, write)
    write.node_name = POISON
    with pytest.raises(RuntimeError, match=f"^PostgreSQL checkpoint store: .*{CONSTRAINT}"):
        store.put_writes(thread_id, checkpoint_id, write)
    assert [w.node_name for w in store.get_writes(thread_id, checkpoint_id)] == ["worker"]
    store.clear_writes(thread_id, checkpoint_id)
    assert store.get_writes(thread_id, checkpoint_id) == []
    assert store.reconnect_count == 0


def test_a_checkpoint_with_thousands_of_channels_round_trips(postgres_dsn):
    # Several megabytes of statements in one batch, while the server answers each of them.
    store = PostgresCheckpointStore(postgres_dsn, pool_size=1)
    values = {f"c{index:05}": f"{uuid.uuid4().hex}" * 40 for index in range(3000)}
    checkpoint = make_checkpoint(f"t-{uuid.uuid4()}", values)
    before = store.blob_count
    store.save(checkpoint)
    assert store.load_by_id(checkpoint.id).channel_values == values
    assert store.blob_count == before + len(values)
    store.delete_thread(checkpoint.thread_id)
    assert store.blob_count == before


# Saves checkpoints of one thread: values shared by every saver, values of its own, and one id
# saved again with other values, so that transactions in several processes meet on the same
# blob rows.
SAVER = textwrap.dedent(
    """
    import sys
    import brindlax_engine as bx

    dsn, thread_id, shared, name, count = sys.argv[1:6]
    store = bx.PostgresCheckpointStore(dsn, 1)
    for step in range(int(count)):
        checkpoint = bx.Checkpoint()
        checkpoint.id, checkpoint.thread_id, checkpoint.step = f"{name}-{step}", thread_id, step
        checkpoint.channel_values = {"shared": shared, "mine": f"{name}-{step % 3}", "again": f"{shared}-again"}
        store.save(checkpoint)
        checkpoint.channel_values = {"shared": shared, "mine": f"{name}-{step % 3}"}
        store.save(checkpoint)
    """
)


def test_concurrent_saves_of_one_thread_keep_reference_counts(postgres_dsn):
    store = PostgresCheckpointStore(postgres_dsn, pool_size=1)
    thread_id, shared, savers, count = f"t-{uuid.uuid4()}", uuid.uuid4().hex, 4, 25
    before = store.blob_count
    children = [
        subprocess.Popen([sys.executable, "-c", SAVER, postgres_dsn, thread_id, shared, f"s{n}-{shared}", str(count)],
                         env=dict(os.environ), stderr=subprocess.PIPE, text=True)
        for n in range(savers)
    ]  # fmt: skip
    for child in children:
        _, errors = child.communicate(timeout=90)
        assert child.returncode == 0, errors

    history = store.list(thread_id, savers * count)
    assert len(history) == savers * count
    assert all(set(c.channel_values) == {"shared", "mine"} for c in history)
    assert store.blob_count == before + 1 + savers * 3  # "-again" is no longer held by anyone
    store.delete_thread(thread_id)
    assert store.blob_count == before


# Saves the turns of threads of its own, whose checkpoints all hold one prompt that every such
# worker shares: the prompt is one row, whose reference count every worker's saves change at once.
SHARER = textwrap.dedent(
    """
    import sys
    import brindlax_engine as bx

    dsn, prompt, name, threads, turns = sys.argv[1:6]
    store = bx.PostgresCheckpointStore(dsn, 1)
    for thread in range(int(threads)):
        latest = ""
        for turn in range(int(turns)):
            checkpoint = bx.Checkpoint()
            checkpoint.id, checkpoint.thread_id = bx.Checkpoint.generate_id(), f"{name}-{thread}"
            checkpoint.channel_values = {"prompt": prompt, "turn": turn}
            store.save_if_latest(checkpoint, latest)
            latest = checkpoint.id
    """
)


def test_workers_saving_threads_that_share_a_value_all_succeed_whatever_the_default_isolation(strict_postgres_dsn):
    store = PostgresCheckpointStore(strict_postgres_dsn, pool_size=1)
    prompt, workers, threads, turns = "a prompt every worker shares " * 100, 8, 10, 8
    children = [
        subprocess.Popen([sys.executable, "-c", SHARER, strict_postgres_dsn, prompt, f"w{n}", str(threads), str(turns)],
                         env=dict(os.environ), stderr=subprocess.PIPE, text=True)
        for n in range(workers)
    ]  # fmt: skip
    failed = [errors for child in children if (errors := child.communicate(timeout=90)[1]) or child.returncode]
    assert failed == []
    assert store.blob_count == 1 + turns  # the prompt, and the turns kept in the checkpoints' rows
    for n in range(workers):
        for thread in range(threads):
            assert [c.channel_values["turn"] for c in store.list(f"w{n}-{thread}")] == list(reversed(range(turns)))
            store.delete_thread(f"w{n}-{thread}")
    assert store.blob_count == 0
