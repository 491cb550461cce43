"""The PostgreSQL store keeps short channel values in the checkpoint's own row (storage layout 3): a save of a
short state writes one row, and concurrent saves of equal small values share no counted row. Databases of
layout 2, which kept every value as a counted blob, still load and grow.

The tables are read directly (psql) to see what the store keeps; everything else goes through the public API.
"""

import hashlib
import json
import shutil
import subprocess
import uuid

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import appending_engine

LONG = "x" * 1100  # longer than the longest value kept in a row
ODD_NAME = 'a "quoted" \\ {braced, listed} name'


def psql(dsn, statement):
    answer = subprocess.run(["psql", dsn, "-Atq", "-v", "ON_ERROR_STOP=1", "-c", statement],
                            check=True, capture_output=True, text=True)  # fmt: skip
    return answer.stdout.splitlines()


def number(dsn, statement):
    return int(psql(dsn, statement)[0])


@pytest.fixture
def dsn(postgres_dsn):
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    return postgres_dsn


def checkpoint_of(thread_id, values, step=0, checkpoint_id=None):
    checkpoint = bx.Checkpoint()
    checkpoint.id, checkpoint.thread_id, checkpoint.step = checkpoint_id or bx.Checkpoint.generate_id(), thread_id, step
    checkpoint.channel_values = values
    return checkpoint


def references_of(dsn, checkpoint_id):
    return sorted(psql(dsn, f"SELECT channel FROM brindlax_checkpoint_blobs WHERE checkpoint_id = '{checkpoint_id}'"))


# Each makes values of its own (`tag` is unique), so that no other test holds them.
@pytest.mark.parametrize(
    ("values_of", "referenced"),
    [
        (lambda tag: {"count": tag, "note": [tag, 7], "flags": {tag: [True, None]}}, []),
        (lambda tag: {"count": tag, ODD_NAME: LONG + tag, "messages": [{tag: i} for i in range(40)]},
         [ODD_NAME, "messages"]),
        (lambda tag: {ODD_NAME: f'a "quoted" value, \\ and {{braces}} {tag}', "long": LONG + f'",\\{{}}{tag}'},
         ["long"]),
        (lambda tag: {"exactly 1 KiB": tag + "y" * (1022 - len(tag)), "one byte more": tag + "z" * (1023 - len(tag))},
         ["one byte more"]),
    ],
    ids=["all-short", "short-long-and-array", "odd-text", "at-the-limit"],
)  # fmt: skip
def test_short_values_are_kept_in_the_checkpoint_row(dsn, values_of, referenced):
    store = bx.PostgresCheckpointStore(dsn, pool_size=1)
    thread_id = f"t-{uuid.uuid4()}"
    values = values_of(uuid.uuid4().hex)
    before = store.blob_count
    checkpoint = checkpoint_of(thread_id, values)
    store.save(checkpoint)

    assert references_of(dsn, checkpoint.id) == sorted(referenced)
    assert store.load_by_id(checkpoint.id).channel_values == values
    assert store.blob_count == before + len(values)
    store.save(checkpoint_of(thread_id, values, step=1))  # equal values, kept again in the new row
    assert store.blob_count == before + len(values)
    assert [c.channel_values for c in store.list(thread_id)] == [values, values]
    store.delete_thread(thread_id)
    assert store.blob_count == before


def test_saving_an_id_again_replaces_values_kept_in_its_row(dsn):
    store = bx.PostgresCheckpointStore(dsn, pool_size=1)
    thread_id, tag, before = f"t-{uuid.uuid4()}", uuid.uuid4().hex, store.blob_count
    first = checkpoint_of(thread_id, {"short": tag, "long": LONG + tag})
    store.save(first)
    for values in ({"long": LONG + tag + "2"}, {"short": tag + "2"}, {"short": tag + "3", "long": LONG + tag}):
        store.save(checkpoint_of(thread_id, values, checkpoint_id=first.id))
        assert store.load_by_id(first.id).channel_values == values
        assert [c.id for c in store.list(thread_id)] == [first.id]
    assert store.blob_count == before + 2
    store.delete_thread(thread_id)
    assert store.blob_count == before


def layout_2_checkpoint(dsn, checkpoint_id, thread_id, values, step):
    """Writes a checkpoint as layout 2 did: every value a counted blob, none in the row."""
    psql(dsn, "INSERT INTO brindlax_checkpoints (id, thread_id, parent_id, current_node, next_nodes, interrupt_phase,"
              " barrier_state, channel_versions, metadata, channel_values, step, timestamp, schema_version)"
              f" VALUES ('{checkpoint_id}', '{thread_id}', '', 'idle', '[]', 2, '{{}}', '{{}}', '{{}}', NULL, {step},"
              " 5, 4)")  # fmt: skip
    for channel, value in values.items():
        text = json.dumps(value, separators=(",", ":"), sort_keys=True)
        digest = hashlib.sha256(text.encode()).hexdigest()
        psql(dsn, f"INSERT INTO brindlax_checkpoint_blobs VALUES ('{checkpoint_id}', '{channel}', '{digest}')")
        psql(dsn, f"INSERT INTO brindlax_blobs VALUES ('{digest}', '{text}', 1)"
                  " ON CONFLICT (hash) DO UPDATE SET refs = brindlax_blobs.refs + 1")  # fmt: skip


def test_a_database_of_layout_2_still_loads_and_grows(private_dsn):
    bx.PostgresCheckpointStore(private_dsn, pool_size=1)  # creates the tables
    psql(private_dsn, "UPDATE brindlax_layout SET version = 2")
    old = {"messages": [{"role": "user", "content": "hello"}]}
    layout_2_checkpoint(private_dsn, "old-1", "t", {"messages": []}, step=0)
    layout_2_checkpoint(private_dsn, "old-2", "t", old, step=1)

    store = bx.PostgresCheckpointStore(private_dsn, pool_size=1)
    assert psql(private_dsn, "SELECT version FROM brindlax_layout") == ["5"]
    assert store.load_latest("t").channel_values == old
    assert store.blob_count == 2
    appending_engine(store).update_state("t", {"messages": [{"role": "user", "content": "again"}]})
    grown = {"messages": old["messages"] + [{"role": "user", "content": "again"}]}
    assert store.load_latest("t").channel_values == grown
    assert [c.id for c in store.list("t")][1:] == ["old-2", "old-1"]
    assert store.blob_count == 3
    store.delete_thread("t")
    assert (store.blob_count, number(private_dsn, "SELECT COUNT(*) FROM brindlax_blobs")) == (0, 0)


def test_a_database_of_a_later_layout_is_refused(private_dsn):
    bx.PostgresCheckpointStore(private_dsn, pool_size=1)
    psql(private_dsn, "UPDATE brindlax_layout SET version = 6")
    with pytest.raises(RuntimeError, match="storage layout 6, written by a later release; this release reads "
                                           "layouts up to 5"):  # fmt: skip
        bx.PostgresCheckpointStore(private_dsn, pool_size=1)
