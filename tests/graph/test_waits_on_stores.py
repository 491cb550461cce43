"""A call that waits on a database lets other Python threads run while it waits: the state
methods of GraphEngine, the checkpoint stores' own methods and the making of a store, with
PostgreSQL answering through a proxy that holds each answer, and with a SQLite file that another
process keeps locked. Each hold is let go by a thread of this process as soon as that thread
runs, so the holds the call waits on are let go, rather than held until they run out, only when
the thread ran meanwhile (fixtures/held_answers.py). A record the call was given stays as it was
given, whatever that thread changes meanwhile."""

import uuid

import pytest

import brindlax_engine as bx
from fixtures.graphs import END, START, definition, registry_of
from fixtures.held_answers import HeldAnswers
from fixtures.pgbouncer import dsn_at, server_of

CHANNELS = {"messages": {"reducer": "append", "default": []}, "note": None}


def pending_write(writes):
    write = bx.PendingWrite()
    write.task_id, write.node_name, write.writes = "task", "n", writes
    return write


class CheckpointedThread:
    """A thread of an engine on `store`, with two checkpoints and a pending write; `reopen()`
    makes another store of the same database."""

    def __init__(self, store, reopen):
        self.store, self.reopen = store, reopen
        self.engine = bx.GraphEngine.compile(
            definition({"n": "node"}, [(START, "n"), ("n", END)], CHANNELS), bx.NodeContext(), store,
            registry_of(node=lambda input: [bx.ChannelWrite("note", "noted")]),
        )  # fmt: skip
        self.id = f"held-{uuid.uuid4().hex}"
        self.engine.run(bx.RunConfig(thread_id=self.id, input={"messages": ["hello"]}))
        self.latest = self.engine.get_state_history(self.id, 1)[0]
        self.write = pending_write([{"note": "pending"}])
        store.put_writes(self.id, self.latest.id, self.write)

    def next_checkpoint(self):
        checkpoint = bx.Checkpoint()
        checkpoint.id, checkpoint.thread_id, checkpoint.parent_id = bx.Checkpoint.generate_id(), self.id, self.latest.id
        checkpoint.channel_values = {"note": "saved"}
        return checkpoint


CHECKPOINT_CALLS = {
    "get_state": lambda t: t.engine.get_state(t.id),
    "get_state_history": lambda t: t.engine.get_state_history(t.id),
    "update_state with a dict": lambda t: t.engine.update_state(t.id, {"note": "updated"}),
    "update_state with writes": lambda t: t.engine.update_state(t.id, [bx.ChannelWrite("note", "updated")]),
    "fork": lambda t: t.engine.fork(t.id, t.id + "-fork"),
    "save": lambda t: t.store.save(t.next_checkpoint()),
    "save_if_latest": lambda t: t.store.save_if_latest(t.next_checkpoint(), t.latest.id),
    "load_latest": lambda t: t.store.load_latest(t.id),
    "load_by_id": lambda t: t.store.load_by_id(t.latest.id),
    "list": lambda t: t.store.list(t.id),
    "delete_thread": lambda t: t.store.delete_thread(t.id),
    "put_writes": lambda t: t.store.put_writes(t.id, t.latest.id, t.write),
    "get_writes": lambda t: t.store.get_writes(t.id, t.latest.id),
    "clear_writes": lambda t: t.store.clear_writes(t.id, t.latest.id),
    "blob_count": lambda t: t.store.blob_count,
    "making a store": lambda t: t.reopen(),
}


@pytest.mark.parametrize("call", CHECKPOINT_CALLS.values(), ids=CHECKPOINT_CALLS.keys())
def test_a_call_waiting_on_postgres_lets_other_threads_run(postgres_dsn, call):
    host, port, *_ = server_of(postgres_dsn)
    with HeldAnswers("proxy", host, port) as held:
        dsn = dsn_at(postgres_dsn, held.port)
        thread = CheckpointedThread(
            bx.PostgresCheckpointStore(dsn, pool_size=1), lambda: bx.PostgresCheckpointStore(dsn, pool_size=1)
        )
        let_go, ran_out = held.during(lambda: call(thread))
        assert let_go and not ran_out


# A SQLite file's readers never wait for its writer (the stores keep it in WAL mode): the calls
# that write, and the making of a store, which creates the tables it lacks.
WRITING_CALLS = ["update_state with a dict", "update_state with writes", "fork", "save", "save_if_latest",
                 "delete_thread", "put_writes", "clear_writes", "making a store"]  # fmt: skip


@pytest.mark.parametrize("name", WRITING_CALLS)
def test_a_call_waiting_on_a_locked_sqlite_file_lets_other_threads_run(tmp_path, name):
    call = CHECKPOINT_CALLS[name]
    path = str(tmp_path / "checkpoints.db")
    thread = CheckpointedThread(bx.SqliteCheckpointStore(path), lambda: bx.SqliteCheckpointStore(path))
    with HeldAnswers("lock", path) as held:
        let_go, ran_out = held.during(lambda: call(thread))
        assert let_go and not ran_out


# A record given to a store call: (how the test makes it, the call, the field another thread
# changes while the call waits, what the store kept of that field).
GIVEN_RECORDS = {
    "save": (
        lambda t: t.next_checkpoint(),
        lambda t, checkpoint: t.store.save(checkpoint),
        "channel_values",
        lambda t, checkpoint: t.store.load_by_id(checkpoint.id).channel_values,
    ),
    "save_if_latest": (
        lambda t: t.next_checkpoint(),
        lambda t, checkpoint: t.store.save_if_latest(checkpoint, t.latest.id),
        "channel_values",
        lambda t, checkpoint: t.store.load_by_id(checkpoint.id).channel_values,
    ),
    "put_writes": (
        lambda t: pending_write([{"note": "put again"}]),
        lambda t, write: t.store.put_writes(t.id, t.latest.id, write),
        "writes",
        lambda t, write: t.store.get_writes(t.id, t.latest.id)[0].writes,
    ),
}


@pytest.mark.parametrize("make, call, field, kept", GIVEN_RECORDS.values(), ids=GIVEN_RECORDS.keys())
def test_a_record_changed_while_the_call_waits_is_kept_as_it_was_given(tmp_path, make, call, field, kept):
    path = str(tmp_path / "checkpoints.db")
    thread = CheckpointedThread(bx.SqliteCheckpointStore(path), lambda: bx.SqliteCheckpointStore(path))
    record = make(thread)
    given = getattr(record, field)
    with HeldAnswers("lock", path) as held:
        let_go, ran_out = held.during(lambda: call(thread, record), lambda: setattr(record, field, {"changed": True}))
        assert let_go and not ran_out
    assert getattr(record, field) == {"changed": True}
    assert kept(thread, record) == given
