"""The behaviour every checkpoint store shares, run against each kind of store.

Calls go through the CheckpointStore interface (ThroughEngine), the way the engine makes them.
The PostgreSQL database outlives a test, so each test uses its own thread ids and values.
"""

import uuid

import pytest

from brindlax_engine import Checkpoint, CheckpointPhase, CheckpointStore, InMemoryCheckpointStore, PendingWrite
from fixtures.checkpoint_stores import CHECKPOINT_FIELDS, ThroughEngine


def unique(prefix="t"):
    return f"{prefix}-{uuid.uuid4()}"


GREETING = {"messages": ["hi"]}


def make_checkpoint(thread_id, values=GREETING, **fields):
    checkpoint = Checkpoint()
    checkpoint.id = Checkpoint.generate_id()
    checkpoint.thread_id = thread_id
    checkpoint.channel_values = values
    for name, value in fields.items():
        setattr(checkpoint, name, value)
    return checkpoint


def make_write(task_id, value, step=1):
    write = PendingWrite()
    write.task_id = task_id
    write.task_path = f"~{task_id}"
    write.node_name = "worker"
    write.writes = [{"channel": "out", "value": value}]
    write.step = step
    return write


WRITE_FIELDS = ["task_id", "task_path", "node_name", "writes", "command", "sends", "step", "timestamp"]


def fields(record, names=CHECKPOINT_FIELDS):
    return {name: getattr(record, name) for name in names}


def test_save_then_load_by_id_keeps_every_field(store):
    checkpoint = make_checkpoint(
        unique(),
        {"messages": [{"role": "user", "content": "h\u00e9llo \u2603"}], "count": 2**62, "ratio": 0.1, "none": None},
        channel_versions={"messages": 3, "count": 1},
        parent_id=Checkpoint.generate_id(),
        current_node="agent",
        next_nodes=("tools", "agent"),
        interrupt_phase=CheckpointPhase.NodeInterrupt,
        barrier_state={"join": {"b", "a"}, "other": frozenset()},
        metadata={"source": "loop", "writes": {"agent": [1, 2]}},
        step=-5,
        timestamp=1_700_000_000_123,
        schema_version=2**32 - 1,
    )
    engine = ThroughEngine(store)
    engine.save(checkpoint)
    loaded = engine.load_by_id(checkpoint.id)
    assert isinstance(loaded, Checkpoint)
    assert fields(loaded) == fields(checkpoint)


@pytest.mark.parametrize(
    "values", [None, [1, "two"], "text", 7, {}], ids=["null", "list", "string", "number", "empty-object"]
)
def test_channel_values_that_are_not_channels_round_trip(store, values):
    checkpoint = make_checkpoint(unique(), values)
    ThroughEngine(store).save(checkpoint)
    assert ThroughEngine(store).load_by_id(checkpoint.id).channel_values == values


def test_unknown_ids_and_threads_load_nothing(store):
    engine = ThroughEngine(store)
    assert engine.load_latest(unique()) is None
    assert engine.load_by_id(unique("c")) is None
    assert engine.list(unique()) == []


def test_latest_is_the_last_saved_and_history_is_newest_first(store):
    thread_id, other_thread = unique(), unique()
    engine = ThroughEngine(store)
    saved = [make_checkpoint(thread_id, {"n": i}, step=i) for i in range(4)]
    for checkpoint in saved:
        engine.save(checkpoint)
        engine.save(make_checkpoint(other_thread, {"n": -1}))
    assert engine.load_latest(thread_id).id == saved[-1].id
    assert [c.id for c in engine.list(thread_id)] == [c.id for c in reversed(saved)]
    assert [c.step for c in engine.list(thread_id, 2)] == [3, 2]
    assert engine.list(thread_id, 0) == []


def test_saving_an_id_again_replaces_it_in_place(store):
    thread_id = unique()
    engine = ThroughEngine(store)
    first, second = make_checkpoint(thread_id, {"n": 1}), make_checkpoint(thread_id, {"n": 2})
    engine.save(first)
    engine.save(second)
    first.channel_values = {"n": 10}
    first.metadata = {"edited": True}
    engine.save(first)
    assert [c.channel_values for c in engine.list(thread_id)] == [{"n": 2}, {"n": 10}]
    assert engine.load_by_id(first.id).metadata == {"edited": True}


def test_delete_thread_forgets_its_checkpoints_and_writes_only(store):
    doomed, kept = unique(), unique()
    engine = ThroughEngine(store)
    doomed_checkpoint, kept_checkpoint = make_checkpoint(doomed), make_checkpoint(kept)
    for checkpoint in (doomed_checkpoint, kept_checkpoint):
        engine.save(checkpoint)
        engine.put_writes(checkpoint.thread_id, checkpoint.id, make_write("task", 1))
    engine.delete_thread(doomed)
    assert engine.load_latest(doomed) is None
    assert engine.load_by_id(doomed_checkpoint.id) is None
    assert engine.get_writes(doomed, doomed_checkpoint.id) == []
    assert engine.load_latest(kept).id == kept_checkpoint.id
    assert len(engine.get_writes(kept, kept_checkpoint.id)) == 1
    engine.delete_thread(doomed)  # deleting nothing is fine


def thread_naming_requests(engine, thread_id):
    """Saves checkpoints of `thread_id` that name requests in their metadata, a checkpoint of
    another thread naming one of them after them; returns them by name."""
    named = {
        "r-1's input": {"request_id": "r-1"},
        "a-1's resume of r-1's turn": {"request_id": "r-1", "resume_request_id": "a-1"},
        "r-2's turn": {"request_id": "r-2"},
        "a number": {"request_id": 5},
        "no request": {"source": "update"},
    }
    saved = {name: make_checkpoint(thread_id, metadata=metadata) for name, metadata in named.items()}
    for checkpoint in saved.values():
        engine.save(checkpoint)
    engine.save(make_checkpoint(unique(), metadata={"request_id": "r-1"}))
    return saved


# A request looked for, and the checkpoint of thread_naming_requests that is its newest (None: none).
REQUESTS_FOUND = {
    "r-1": "a-1's resume of r-1's turn",
    "a-1": "a-1's resume of r-1's turn",
    "r-2": "r-2's turn",
    "5": None,
    "r-3": None,
}


@pytest.mark.parametrize("request_id", REQUESTS_FOUND)
def test_a_requests_newest_checkpoint_is_found_under_either_member(request_store, request_id):
    thread_id = unique()
    saved = thread_naming_requests(ThroughEngine(request_store), thread_id)
    found = ThroughEngine(request_store).load_latest_of_request(thread_id, request_id)
    expected = REQUESTS_FOUND[request_id]
    assert (found.id if found else None) == (saved[expected].id if expected else None)


def test_a_checkpoint_saved_again_or_deleted_is_looked_up_as_it_stands(request_store):
    thread_id = unique()
    engine = ThroughEngine(request_store)
    saved = thread_naming_requests(engine, thread_id)
    moved = saved["a-1's resume of r-1's turn"]
    moved.metadata = {"request_id": "r-9"}
    engine.save(moved)
    assert (engine.load_latest_of_request(thread_id, "r-1").id, engine.load_latest_of_request(thread_id, "a-1"),
            engine.load_latest_of_request(thread_id, "r-9").id) == (saved["r-1's input"].id, None, moved.id)
    engine.delete_thread(thread_id)
    assert engine.load_latest_of_request(thread_id, "r-9") is None


def test_pending_writes_are_kept_per_task_in_first_put_order(store):
    thread_id, checkpoint_id = unique(), Checkpoint.generate_id()
    engine = ThroughEngine(store)
    engine.put_writes(thread_id, checkpoint_id, make_write("b", 1))
    engine.put_writes(thread_id, checkpoint_id, make_write("a", 2))
    engine.put_writes(thread_id, checkpoint_id, make_write("b", 3, step=2))  # a retried task replaces its write
    engine.put_writes(thread_id, Checkpoint.generate_id(), make_write("c", 4))
    writes = engine.get_writes(thread_id, checkpoint_id)
    assert all(isinstance(write, PendingWrite) for write in writes)
    assert [fields(w, WRITE_FIELDS) for w in writes] == [
        fields(make_write("b", 3, step=2), WRITE_FIELDS),
        fields(make_write("a", 2), WRITE_FIELDS),
    ]
    engine.clear_writes(thread_id, checkpoint_id)
    assert engine.get_writes(thread_id, checkpoint_id) == []


def test_equal_channel_values_are_stored_once(store):
    thread_id, other_thread = unique(), unique()
    engine = ThroughEngine(store)
    big, small, other = [uuid.uuid4().hex] * 50, uuid.uuid4().hex, uuid.uuid4().hex
    before = store.blob_count
    engine.save(make_checkpoint(thread_id, {"history": big, "last": small}))
    assert store.blob_count == before + 2
    engine.save(make_checkpoint(thread_id, {"history": big, "last": small}))
    engine.save(make_checkpoint(other_thread, {"copy": big, "again": big}))
    assert store.blob_count == before + 2
    engine.save(make_checkpoint(thread_id, {"history": big, "last": other}))
    assert store.blob_count == before + 3
    engine.delete_thread(thread_id)
    assert store.blob_count == before + 1  # `big` is still used by the other thread
    engine.delete_thread(other_thread)
    assert store.blob_count == before


def test_replacing_a_checkpoint_releases_values_it_no_longer_holds(store):
    engine = ThroughEngine(store)
    checkpoint = make_checkpoint(unique(), {"a": uuid.uuid4().hex})
    before = store.blob_count
    engine.save(checkpoint)
    checkpoint.channel_values = {"a": uuid.uuid4().hex}
    engine.save(checkpoint)
    assert store.blob_count == before + 1


@pytest.mark.parametrize(
    "thread_id", ["'; DROP TABLE brindlax_checkpoints; --", "$1 ? :name", "\u00fcnic\u00f6de \U0001f600", ""]
)
def test_ids_are_data_never_sql(store, thread_id):
    engine = ThroughEngine(store)
    checkpoint = make_checkpoint(thread_id, {"v": uuid.uuid4().hex})
    checkpoint.id = thread_id + checkpoint.id
    engine.save(checkpoint)
    assert engine.load_latest(thread_id).id == checkpoint.id
    assert engine.load_by_id(checkpoint.id).thread_id == thread_id
    engine.delete_thread(thread_id)
    assert engine.load_latest(thread_id) is None


def test_saved_records_are_copies(store):
    engine = ThroughEngine(store)
    checkpoint = make_checkpoint(unique(), {"n": 1})
    engine.save(checkpoint)
    checkpoint.channel_values = {"n": 2}
    loaded = engine.load_by_id(checkpoint.id)
    loaded.channel_values = {"n": 3}
    assert engine.load_by_id(checkpoint.id).channel_values == {"n": 1}


def _with(field, value):
    def change(checkpoint):
        setattr(checkpoint, field, value)

    return change


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (_with("id", ""), "Checkpoint.id is empty"),
        (_with("thread_id", "a\0b"), "Checkpoint.thread_id contains a NUL character"),
        (_with("thread_id", "thread-0123\0-4567"), "Checkpoint.thread_id contains a NUL character"),
        (_with("current_node", b"\xff"), "Checkpoint.current_node is not valid UTF-8"),
        (_with("current_node", b"n\xc5\x93ud-\xe2\x82"), "Checkpoint.current_node is not valid UTF-8"),
        (_with("current_node", b"a-long-node-\xff-name"), "Checkpoint.current_node is not valid UTF-8"),
        (_with("next_nodes", ["ok", "a\0b"]), "Checkpoint.next_nodes contains a NUL"),
        (_with("barrier_state", {"join": {b"\xc3"}}), "Checkpoint.barrier_state is not valid UTF-8"),
        (_with("channel_values", {"a\0": 1}), "A channel name in Checkpoint.channel_values contains a NUL"),
        (_with("channel_values", {"x": [float("nan")]}), "Checkpoint.channel_values holds a NaN"),
        (_with("metadata", {"x": float("inf")}), "Checkpoint.metadata holds a NaN or infinite number"),
        (_with("metadata", {"resume_request_id": "a\0b"}), "A request id in Checkpoint.metadata contains a NUL"),
    ],
    ids=["empty-id", "nul", "nul-in-long-text", "bad-utf8", "cut-after-text", "bad-utf8-after-ascii", "nul-in-list", "bad-utf8-in-set", "nul-channel", "nan", "infinity", "nul-request"],
)
def test_engine_stores_refuse_what_they_could_not_keep(engine_store, change, message):
    checkpoint = make_checkpoint(unique())
    change(checkpoint)
    with pytest.raises(ValueError, match=message):
        engine_store.save(checkpoint)
    assert engine_store.load_latest(checkpoint.thread_id.replace("\0", "")) is None


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda s: s.list("t", -1), "limit must be zero or more"),
        (lambda s: s.load_latest("a\0"), "thread_id contains a NUL"),
        (lambda s: s.load_by_id(b"\xff"), "checkpoint_id is not valid UTF-8"),
        (lambda s: s.put_writes("t", "c", PendingWrite()), "PendingWrite.task_id is empty"),
        (lambda s: s.get_writes("t", "c\0"), "checkpoint_id contains a NUL"),
        (lambda s: s.load_latest_of_request("t", "r\0"), "request_id contains a NUL"),
    ],
    ids=["negative-limit", "nul-thread", "bad-utf8-id", "write-without-task", "nul-write-key", "nul-request"],
)
def test_engine_stores_refuse_bad_arguments(engine_store, call, message):
    with pytest.raises(ValueError, match=message):
        call(engine_store)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.save(None),
        lambda s: s.save({"id": "x"}),
        lambda s: s.list("t", 2**31),
        lambda s: s.put_writes("t", "c", Checkpoint()),
        lambda s: s.load_latest(1),
    ],
    ids=["none", "dict", "limit-out-of-range", "wrong-record", "int-thread"],
)
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call(InMemoryCheckpointStore())


def test_in_memory_history_is_limited_to_100_by_default():
    store = InMemoryCheckpointStore()
    for step in range(101):
        store.save(make_checkpoint("t", step=step))
    history = store.list("t")
    assert len(history) == 100
    assert history[0].step == 100


def test_engine_stores_are_checkpoint_stores_with_read_only_counters(engine_store):
    assert isinstance(engine_store, CheckpointStore)
    assert isinstance(engine_store.blob_count, int)
    with pytest.raises(AttributeError):
        engine_store.blob_count = 0


def test_engine_stores_have_no_managed_budgets(engine_store):
    with pytest.raises(RuntimeError, match="does not support managed budgets"):
        engine_store.requires_managed_budget("t")
