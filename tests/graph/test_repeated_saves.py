"""A checked save that finds its own checkpoint already kept as the thread's latest succeeds: it is a
repeat of a save whose answer was lost, e.g. to a connection that broke after the database committed.

On PostgreSQL the answer is lost for real: the store talks to the test server through a proxy on
loopback, in a process of its own, that drops the connection once the server has committed the save,
before its answer reaches the store, which then repeats the save on a new connection."""

import uuid

import pytest

import brindlax_engine as bx
from fixtures.commit_answer_dropper import Proxy


def checkpoint_of(thread, value):
    checkpoint = bx.Checkpoint()
    checkpoint.id, checkpoint.thread_id = bx.Checkpoint.generate_id(), thread
    checkpoint.channel_values = {"note": value}
    return checkpoint


def test_a_checked_save_that_finds_itself_the_latest_succeeds(engine_store):
    thread = f"repeated-{uuid.uuid4().hex}"
    first, second = checkpoint_of(thread, 1), checkpoint_of(thread, 2)
    for _ in range(2):  # the second time, as the repeat of a save whose answer was lost
        engine_store.save_if_latest(first, "")
    for _ in range(2):
        engine_store.save_if_latest(second, first.id)
    assert [c.id for c in engine_store.list(thread)] == [second.id, first.id]
    with pytest.raises(bx.CheckpointConflictError, match=f"'{thread}'"):
        engine_store.save_if_latest(first, "")  # kept, but no longer the latest
    engine_store.save_if_latest(checkpoint_of(thread, 3), second.id)


@pytest.fixture
def dropper(postgres_dsn):
    proxy = Proxy(postgres_dsn)
    yield proxy
    proxy.stop()


@pytest.mark.parametrize("value", ["short", "long " * 400], ids=["values in the row", "a blob"])
@pytest.mark.parametrize("first_save", [True, False], ids=["a thread's first save", "a later save"])
def test_a_postgres_save_whose_commit_answer_was_lost_is_repeated_and_kept_once(dropper, value, first_save):
    store = bx.PostgresCheckpointStore(dropper.dsn, pool_size=1)
    tag = uuid.uuid4().hex  # values of this test's own, whose blobs no other test holds
    warm = f"warm-{tag}"  # a thread's first and later saves prepare their statements
    warm_first = checkpoint_of(warm, f"{value} {tag} 0")
    store.save_if_latest(warm_first, "")
    store.save_if_latest(checkpoint_of(warm, f"{value} {tag} 1"), warm_first.id)
    thread, values_before = f"lost-{tag}", store.blob_count
    earlier = [] if first_save else [checkpoint_of(thread, f"{value} {tag} 2")]
    for checkpoint in earlier:
        store.save_if_latest(checkpoint, "")
    saved = checkpoint_of(thread, f"{value} {tag} 3")

    dropper.tell("arm")
    store.save_if_latest(saved, earlier[0].id if earlier else "")
    assert dropper.said() == "dropped"
    assert store.reconnect_count == 1  # the pool repeated the save on a new connection
    assert [c.id for c in store.list(thread)] == [saved.id, *(c.id for c in earlier)]
    assert store.load_by_id(saved.id).channel_values == saved.channel_values
    store.save_if_latest(checkpoint_of(thread, f"{value} {tag} 4"), saved.id)
    store.delete_thread(thread)
    assert store.blob_count == values_before  # the repeat counted no value twice
