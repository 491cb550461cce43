"""Long arrays in the SQLite and PostgreSQL checkpoint stores: kept as shared segments, so a step that
appends one message stores about one message's worth, whatever the length of the conversation.

The tables are read directly (sqlite3, psql) to see what the stores keep; everything else goes
through the public API.
"""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import uuid

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import appending_engine

DAMAGED = "A stored checkpoint record is damaged"


class Tables:
    """Reads and changes a store's tables behind its back."""

    def __init__(self, kind, target):
        self.kind, self.target = kind, target

    def rows(self, statement):
        if self.kind == "sqlite":
            with sqlite3.connect(self.target) as db:
                return db.execute(statement).fetchall()
        answer = subprocess.run(["psql", self.target, "-Atqc", statement], check=True, capture_output=True, text=True)
        return [tuple(line.split("|")) for line in answer.stdout.splitlines()]

    def number(self, statement):
        return int(self.rows(statement)[0][0] or 0)

    def execute(self, statement):
        if self.kind == "sqlite":
            with sqlite3.connect(self.target) as db:
                db.execute(statement)
        else:
            subprocess.run(["psql", self.target, "-qc", statement], check=True, capture_output=True)

    def held(self):
        """(segments, whole blobs, bytes of values) held."""
        return (
            self.number("SELECT COUNT(*) FROM brindlax_segments"),
            self.number("SELECT COUNT(*) FROM brindlax_blobs"),
            self.number("SELECT SUM(LENGTH(value)) FROM brindlax_segments")
            + self.number("SELECT SUM(LENGTH(value)) FROM brindlax_blobs"),
        )


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request):
    """(a store, its tables) of each database kind; the PostgreSQL one is shared with other tests."""
    if request.param == "sqlite":
        path = request.getfixturevalue("sqlite_path")
        return bx.SqliteCheckpointStore(path), Tables("sqlite", path)
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    dsn = request.getfixturevalue("postgres_dsn")
    return bx.PostgresCheckpointStore(dsn, pool_size=2), Tables("postgres", dsn)


def messages(count, start=0, tag=""):
    return [{"role": "user", "content": f"message {tag}{i}", "n": i} for i in range(start, start + count)]


def checkpoint_of(thread_id, values, step=0):
    checkpoint = bx.Checkpoint()
    checkpoint.id, checkpoint.thread_id, checkpoint.step = bx.Checkpoint.generate_id(), thread_id, step
    checkpoint.channel_values = values
    return checkpoint


def save(store, thread_id, values, step=0):
    checkpoint = checkpoint_of(thread_id, values, step)
    store.save(checkpoint)
    return checkpoint.id


# 32 elements fill a chunk, 32 chunks (1,024 elements) a group.
SIZES = [0, 1, 31, 32, 33, 63, 64, 1023, 1024, 1025, 2048 + 33]


@pytest.mark.parametrize("size", SIZES)
def test_arrays_round_trip_at_chunk_and_group_boundaries(durable, size):
    store, _ = durable
    thread_id = f"t-{uuid.uuid4()}"
    history = messages(size, tag=thread_id)
    values = {
        "messages": history,
        "nested": {"inner": history, "n": size},
        "same": ["again"] * size,  # equal chunks: one segment listed many times
        "lists": [[i, [i] * 40] for i in range(size)],
        "text": "short",
    }
    first = save(store, thread_id, values)
    longer = {**values, "messages": history + messages(40, size, thread_id)}
    second = save(store, thread_id, longer, step=1)

    assert store.load_by_id(first).channel_values == values
    assert [c.channel_values for c in store.list(thread_id, 10)] == [longer, values]
    assert store.load_by_id(second).channel_values == longer


def test_a_long_array_counts_as_one_value_and_equal_arrays_are_stored_once(durable):
    store, tables = durable
    thread_id = f"t-{uuid.uuid4()}"
    history = messages(100, tag=thread_id)
    before_count, (before_segments, _, _) = store.blob_count, tables.held()
    save(store, thread_id, {"a": history, "b": list(history)})
    save(store, f"{thread_id}-other", {"c": history})
    # One root, one spine, three chunks; the 4 elements after the chunks are in the root.
    assert (store.blob_count, tables.held()[0]) == (before_count + 1, before_segments + 5)
    store.delete_thread(thread_id)
    store.delete_thread(f"{thread_id}-other")
    assert (store.blob_count, tables.held()[0]) == (before_count, before_segments)


def stored_per_step(store, tables, history_size, steps=96):
    """Bytes of values the store keeps more per step, appending one message per step through the
    engine to a thread that holds `history_size` messages."""
    engine = appending_engine(store)
    thread_id = f"t-{uuid.uuid4()}"
    engine.update_state(thread_id, {"messages": messages(history_size, tag=thread_id)})
    before = tables.held()[2]
    for step in range(steps):
        engine.update_state(thread_id, {"messages": messages(1, history_size + step, thread_id)})
    assert len(store.load_latest(thread_id).channel_values["messages"]) == history_size + steps
    return (tables.held()[2] - before) / steps


def test_a_step_that_appends_one_message_stores_about_one_message(durable):
    store, tables = durable
    message = len(json.dumps(messages(1, 10_000, "t-" + str(uuid.uuid4()))[0]))
    short, long = stored_per_step(store, tables, 100), stored_per_step(store, tables, 4000)
    whole = len(json.dumps(messages(4000, tag="t-" + str(uuid.uuid4()))))
    # A step stores its root (the messages after the last full chunk: 16 on average) and, once
    # per 32 steps, a chunk and a spine (whose list of group hashes grows by 67 bytes per 1,024
    # messages). Stored whole, a step at 4,000 messages would keep 4,000 messages.
    assert long < 24 * message
    assert long < short + 2 * message
    assert long < whole / 100


def test_a_resumed_conversation_appends_to_the_stored_one(sqlite_path):
    tables = Tables("sqlite", sqlite_path)
    history = messages(1500, tag="resumed")  # 46 full chunks and 28 messages
    appending_engine(bx.SqliteCheckpointStore(sqlite_path)).update_state("t", {"messages": history})

    store = bx.SqliteCheckpointStore(sqlite_path)  # as a new process would
    engine = appending_engine(store)
    before = tables.held()
    for step in range(3):
        engine.update_state("t", {"messages": messages(1, 1500 + step, "resumed")})
    after = tables.held()
    # A root per step, holding the (at most 31) messages after the last full chunk; the chunks,
    # groups and spine read from the file are shared.
    assert after[0] == before[0] + 3
    assert after[2] - before[2] < 3 * (31 * len(json.dumps(history[-1])) + 100)

    for step in range(3, 40):  # a chunk fills: the new spine is derived from the loaded one
        engine.update_state("t", {"messages": messages(1, 1500 + step, "resumed")})
    grown = history + messages(40, 1500, "resumed")
    assert store.load_latest("t").channel_values["messages"] == grown
    # The same conversation saved afresh from Python gets the very same segments.
    held = tables.held()[:2]
    save(store, "copy", {"messages": grown})
    assert tables.held()[:2] == held


def test_deleting_threads_frees_every_segment_and_spares_threads_sharing_them(durable):
    store, tables = durable
    thread_id = f"t-{uuid.uuid4()}"
    history = messages(1100, tag=thread_id)
    before = (store.blob_count, tables.held())
    for size in (40, 1024, 1100):  # the second thread shares chunks and groups with all three
        save(store, thread_id, {"messages": history[:size], "other": size})
    sibling = save(store, f"{thread_id}-b", {"messages": history + messages(50, tag="b"), "other": 0})

    store.delete_thread(thread_id)
    assert store.load_by_id(sibling).channel_values == {"messages": history + messages(50, tag="b"), "other": 0}
    store.delete_thread(f"{thread_id}-b")
    assert (store.blob_count, tables.held()) == before


def test_replacing_a_checkpoint_releases_the_segments_it_no_longer_holds(durable):
    store, tables = durable
    thread_id = f"t-{uuid.uuid4()}"
    before = tables.held()
    checkpoint = checkpoint_of(thread_id, {"messages": messages(70, tag=thread_id)})
    store.save(checkpoint)
    checkpoint.channel_values = {"messages": messages(70, tag=thread_id + "x")}
    store.save(checkpoint)
    assert store.load_by_id(checkpoint.id).channel_values == {"messages": messages(70, tag=thread_id + "x")}
    store.delete_thread(thread_id)
    assert tables.held() == before


# The tables as the first layout created them: no brindlax_segments, no brindlax_layout.
FIRST_LAYOUT = """
CREATE TABLE brindlax_checkpoints (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL, parent_id TEXT NOT NULL, current_node TEXT NOT NULL, next_nodes TEXT NOT NULL,
    interrupt_phase INTEGER NOT NULL, barrier_state TEXT NOT NULL, channel_versions TEXT NOT NULL,
    metadata TEXT NOT NULL, channel_values TEXT, step INTEGER NOT NULL, timestamp INTEGER NOT NULL,
    schema_version INTEGER NOT NULL);
CREATE INDEX brindlax_checkpoints_by_thread ON brindlax_checkpoints (thread_id, seq);
CREATE TABLE brindlax_blobs (hash TEXT PRIMARY KEY, value TEXT NOT NULL, refs INTEGER NOT NULL);
CREATE TABLE brindlax_checkpoint_blobs (checkpoint_id TEXT NOT NULL, channel TEXT NOT NULL,
    blob_hash TEXT NOT NULL, PRIMARY KEY (checkpoint_id, channel));
CREATE TABLE brindlax_writes (seq INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL,
    checkpoint_id TEXT NOT NULL, task_id TEXT NOT NULL, task_path TEXT NOT NULL, node_name TEXT NOT NULL,
    writes TEXT NOT NULL, command TEXT NOT NULL, sends TEXT NOT NULL, step INTEGER NOT NULL,
    timestamp INTEGER NOT NULL, UNIQUE (thread_id, checkpoint_id, task_id));
"""


def first_layout_database(path, history):
    """A database as the first layout wrote it: every channel value a whole blob."""
    import hashlib

    text = json.dumps(history, separators=(",", ":"))
    digest = hashlib.sha256(text.encode()).hexdigest()
    with sqlite3.connect(path) as db:
        db.executescript(FIRST_LAYOUT)
        db.execute(
            "INSERT INTO brindlax_checkpoints (id, thread_id, parent_id, current_node, next_nodes, interrupt_phase,"
            " barrier_state, channel_versions, metadata, channel_values, step, timestamp, schema_version)"
            " VALUES ('old', 't', '', 'n', '[]', 2, '{}', '{}', '{}', NULL, 1, 5, 4)"
        )
        db.execute("INSERT INTO brindlax_checkpoint_blobs VALUES ('old', 'messages', ?)", (digest,))
        db.execute("INSERT INTO brindlax_blobs VALUES (?, ?, 1)", (digest, text))


def test_a_database_of_the_first_layout_still_loads_and_grows(sqlite_path):
    history = messages(100, tag="old")
    first_layout_database(sqlite_path, history)
    store = bx.SqliteCheckpointStore(sqlite_path)
    tables = Tables("sqlite", sqlite_path)
    assert store.load_by_id("old").channel_values == {"messages": history}
    assert store.blob_count == 1

    engine = appending_engine(store)
    engine.update_state("t", {"messages": messages(1, 100, "old")})
    assert store.load_latest("t").channel_values == {"messages": history + messages(1, 100, "old")}
    assert tables.rows("SELECT version FROM brindlax_layout") == [(5,)]
    store.delete_thread("t")
    assert tables.held()[:2] == (0, 0)


def test_a_database_of_a_later_layout_is_refused(sqlite_path):
    bx.SqliteCheckpointStore(sqlite_path)
    Tables("sqlite", sqlite_path).execute("UPDATE brindlax_layout SET version = 6")
    with pytest.raises(RuntimeError, match="storage layout 6, written by a later release; this release reads "
                                           "layouts up to 5"):  # fmt: skip
        bx.SqliteCheckpointStore(sqlite_path)


def alter(tier):
    return f"""UPDATE brindlax_segments SET value = REPLACE(value, '"n":', '"m":') WHERE tier = {tier}"""


@pytest.mark.parametrize(
    "damage",
    [
        *(f"DELETE FROM brindlax_segments WHERE tier = {tier}" for tier in range(4)),
        *(f"UPDATE brindlax_segments SET value = SUBSTR(value, 2) WHERE tier = {tier}" for tier in range(4)),
        alter(0),  # still valid JSON of the right shape: the hash finds it out
        alter(3),
        "UPDATE brindlax_segments SET value = '[]' WHERE tier = 3",
    ],
)
def test_a_damaged_or_missing_segment_is_a_damaged_record(sqlite_path, damage):
    store = bx.SqliteCheckpointStore(sqlite_path)
    checkpoint_id = save(store, "t", {"messages": messages(1024 + 40)})
    Tables("sqlite", sqlite_path).execute(damage)
    with pytest.raises(RuntimeError, match=DAMAGED):
        store.load_by_id(checkpoint_id)
    with pytest.raises(RuntimeError, match=DAMAGED):
        store.list("t", 1)


SAVER = textwrap.dedent(
    """
    import sys
    import brindlax_engine as bx

    dsn, thread_id, tag, count = sys.argv[1:5]
    store = bx.PostgresCheckpointStore(dsn, 1)
    history = [{"n": i, "tag": tag} for i in range(1100)]
    for step in range(int(count)):
        # Every saver makes the same new segments at the same time, each with its own tail.
        checkpoint = bx.Checkpoint()
        checkpoint.id, checkpoint.thread_id = bx.Checkpoint.generate_id(), f"{thread_id}-{step % 3}"
        checkpoint.channel_values = {"messages": history[: 32 * (step + 2)] + [thread_id, step]}
        store.save(checkpoint)
    for step in range(3):
        store.delete_thread(f"{thread_id}-{step}")
    """
)


def test_concurrent_saves_and_deletes_sharing_new_segments_count_them_exactly(postgres_dsn):
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    tables = Tables("postgres", postgres_dsn)
    store = bx.PostgresCheckpointStore(postgres_dsn, pool_size=1)
    before = (store.blob_count, tables.held())
    tag = uuid.uuid4().hex
    children = [
        subprocess.Popen(
            [sys.executable, "-c", SAVER, postgres_dsn, f"t-{tag}-{n}", tag, "30"],
            env=dict(os.environ),
            stderr=subprocess.PIPE,
            text=True,
        )
        for n in range(4)
    ]
    for child in children:
        _, errors = child.communicate(timeout=120)
        assert child.returncode == 0, errors
    assert (store.blob_count, tables.held()) == before


class Vandal(bx.GraphNode):
    """Deletes the spine of its thread's stored messages behind the store's back."""

    def __init__(self, tables):
        self.tables = tables

    def get_name(self):
        return "vandal"

    def run(self, input):
        thread_id = input.state.get("thread")
        (root,) = self.tables.rows(
            "SELECT s.value FROM brindlax_segments s JOIN brindlax_checkpoint_blobs r ON r.blob_hash = s.hash "
            f"JOIN brindlax_checkpoints c ON c.id = r.checkpoint_id WHERE c.thread_id = '{thread_id}' "
            "AND r.channel = 'messages' ORDER BY c.seq DESC LIMIT 1")
        self.tables.execute(f"DELETE FROM brindlax_segments WHERE hash = '{json.loads(root[0])['spine']}'")
        return []


class Speaker(bx.GraphNode):
    def get_name(self):
        return "speaker"

    def run(self, input):
        return [bx.ChannelWrite("messages", {"role": "assistant", "content": "last"})]


def test_a_segment_presumed_stored_that_the_database_lacks_is_stored_again(postgres_dsn):
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    # A PostgreSQL save sends everything at once, presuming the segments this process saved
    # before are stored; here the spine the last step presumes stored is gone.
    tables = Tables("postgres", postgres_dsn)
    store = bx.PostgresCheckpointStore(postgres_dsn)
    registry = bx.GraphRegistry()
    registry.register_type("vandal", lambda name, config, ctx: Vandal(tables))
    registry.register_type("speaker", lambda name, config, ctx: Speaker())
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}, "thread": {"default": ""}},
        "nodes": {"vandal": {"type": "vandal"}, "speaker": {"type": "speaker"}},
        "edges": [{"from": "__start__", "to": "vandal"}, {"from": "vandal", "to": "speaker"},
                  {"from": "speaker", "to": "__end__"}],
    }
    engine = bx.GraphEngine.compile(definition, bx.NodeContext(), store, registry)
    thread_id = f"t-{uuid.uuid4()}"
    history = messages(100, tag=thread_id)
    engine.run(bx.RunConfig(thread_id=thread_id, input={"messages": history, "thread": thread_id}))

    expected = history + [{"role": "assistant", "content": "last"}]
    assert bx.PostgresCheckpointStore(postgres_dsn).load_latest(thread_id).channel_values["messages"] == expected
