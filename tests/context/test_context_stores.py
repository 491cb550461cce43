"""The context stores, in memory and in SQLite: one set of rules for appending history, reading it
back by window and message id, and keeping artifacts; the SQLite store durably and safely shared."""

import json
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr

TESTS = Path(__file__).resolve().parents[1]
Append = bx.ContextStoreAppendResult
FEED = bx.ContextStoreFeed("alice", "chat")


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    if request.param == "memory":
        return bx.InMemoryContextStore()
    return bx.SQLiteContextStore(str(tmp_path / "context.db"))


@pytest.fixture
def chat():
    return cr.conversation(["hi", "hello", "how are you?"])


def another(record, **fields):
    """A record in the place of `record`, different from it."""
    fields = {
        "sequence": record.sequence,
        "message_id": record.message_id,
        "predecessor_id": record.predecessor_id,
        "message": cr.message("something else"),
        **fields,
    }
    return cr.history_record(**fields)


# Each case: the records appended first (indexes into `chat`), then one append and its result.
APPENDS = [
    ("first record", [], lambda c: (c[0], None), Append.Appended),
    ("next record", [0], lambda c: (c[1], None), Append.Appended),
    ("the same record again", [0, 1], lambda c: (c[1], None), Append.AlreadyPresent),
    ("another record in a taken place", [0, 1], lambda c: (another(c[1]), None), Append.Conflict),
    ("a gap after the head", [0], lambda c: (c[2], None), Append.Conflict),
    ("a first record at sequence 2", [], lambda c: (c[1], None), Append.Conflict),
    ("an unknown predecessor", [0], lambda c: (another(c[1], predecessor_id=cr.digest("x")), None), Append.Conflict),
    ("a message id the feed has", [0], lambda c: (another(c[1], message_id="m1"), None), Append.Conflict),
    ("no predecessor named", [0], lambda c: (another(c[1], predecessor_id=None), None), Append.Appended),
    ("the expected head", [0], lambda c: (c[1], c[0].id), Append.Appended),
    ("another head expected", [0], lambda c: (c[1], cr.digest("x")), Append.Conflict),
    ("an empty feed expected", [], lambda c: (c[0], ""), Append.Appended),
    ("an empty feed expected, but not empty", [0], lambda c: (c[1], ""), Append.Conflict),
    ("a retry after success", [0, 1], lambda c: (c[1], c[0].id), Append.AlreadyPresent),
]


@pytest.mark.parametrize(("prefix", "append", "expected"), [case[1:] for case in APPENDS], ids=[c[0] for c in APPENDS])
def test_append_checks_place_predecessor_and_message_id(store, chat, prefix, append, expected):
    for index in prefix:
        assert store.append_history(FEED, chat[index], None) == Append.Appended
    record, expected_head = append(chat)
    assert store.append_history(FEED, record, expected_head) == expected
    head = store.history_head(FEED)
    count = len(prefix) + (expected == Append.Appended)
    assert head.sequence == count


def test_append_refuses_records_of_another_feed_and_feeds_without_owner(store, chat):
    with pytest.raises(ValueError, match="belongs to feed 'chat', not to feed 'other'"):
        store.append_history(bx.ContextStoreFeed("alice", "other"), chat[0], None)
    with pytest.raises(ValueError, match="owner_id must not be empty"):
        store.append_history(bx.ContextStoreFeed("", "chat"), chat[0], None)
    with pytest.raises(TypeError):
        store.append_history(FEED, chat[0])


def test_feeds_of_owners_are_apart(store, chat):
    store.append_history(FEED, chat[0], None)
    bob = bx.ContextStoreFeed("bob", "chat")
    assert store.history_head(bob).sequence == 0 and store.history_head(bob).record_id is None
    assert store.history_record_by_message_id(feed=bob, message_id="m1") is None
    assert store.append_history(bob, chat[0], None) == Append.Appended


def test_head_and_lookup_by_message_id(store, chat):
    for record in chat:
        store.append_history(FEED, record, None)
    head = store.history_head(FEED)
    assert (head.sequence, head.record_id) == (3, chat[2].id)
    found = store.history_record_by_message_id(feed=FEED, message_id=b"m2")
    assert found.id == chat[1].id and found.message.parts[0].value == "hello"
    assert store.history_record_by_message_id(FEED, "m9") is None
    with pytest.raises(TypeError):
        store.history_head(feed=FEED)


def test_a_snapshot_hydrates_to_the_same_records_and_text(store, chat):
    for record in chat:
        store.append_history(FEED, record, None)
    window = store.snapshot_history(FEED, 2, 3)
    assert (window.owner_id, window.feed_id, window.from_sequence, window.through_sequence) == ("alice", "chat", 2, 3)
    assert window.digest.startswith("sha256:") and window.artifact_uri == "context-history:" + window.digest
    assert [r.id for r in store.hydrate_records(range=window)] == [chat[1].id, chat[2].id]
    text = store.hydrate_history(window)
    assert [json.loads(r.serialize_canonical()) for r in chat[1:]] == json.loads(text)
    assert store.snapshot_history(FEED, 2, 3).digest == window.digest
    assert store.snapshot_history(FEED, 1, 3).digest != window.digest
    empty = store.snapshot_history(FEED, 4, 3)
    assert store.hydrate_records(empty) == [] and store.hydrate_history(empty) == "[]"


@pytest.mark.parametrize(
    ("first", "last", "error"),
    [(0, 1, ValueError), (2, 4, ValueError), (3, 1, ValueError), (-1, 2, TypeError), (1.0, 2, TypeError),
     (2**64, 2, TypeError), (1, 2**64 - 1, ValueError)],
)
def test_snapshots_stay_within_the_history(store, chat, first, last, error):
    for record in chat:
        store.append_history(FEED, record, None)
    with pytest.raises(error):
        store.snapshot_history(FEED, first, last)


@pytest.mark.parametrize(
    ("field", "value", "message"),
    [
        ("digest", cr.digest("forged"), "digest does not match the stored history"),
        ("from_sequence", 1, "digest does not match the stored history"),
        ("owner_id", "bob", "not within the feed's history 1..0"),
        ("artifact_uri", "file:///etc/passwd", "artifact_uri does not belong to it"),
        ("through_sequence", 9, "not within the feed's history"),
    ],
)
def test_hydration_checks_the_range_again(store, chat, field, value, message):
    for record in chat:
        store.append_history(FEED, record, None)
    window = store.snapshot_history(FEED, 2, 3)
    setattr(window, field, value)
    with pytest.raises(ValueError, match=message):
        store.hydrate_records(window)
    with pytest.raises(ValueError, match=message):
        store.hydrate_history(window)


def summary_of(store, first, last, **fields):
    window = store.snapshot_history(FEED, first, last)
    return cr.artifact(
        source_feed_id="chat",
        source_digest=window.digest,
        covers_from_sequence=first,
        covers_through_sequence=last,
        **fields,
    )


def test_artifacts_are_kept_per_owner(store, chat):
    for record in chat:
        store.append_history(FEED, record, None)
    summary = summary_of(store, 1, 2)
    assert store.put_artifact("alice", summary) == bx.ContextArtifactPutResult.Stored
    assert store.put_artifact(b"alice", summary) == bx.ContextArtifactPutResult.AlreadyPresent
    assert store.get_artifact("alice", summary.id).serialize_canonical() == summary.serialize_canonical()
    assert store.get_artifact(b"alice", summary.id.encode()).id == summary.id
    assert store.get_artifact("bob", summary.id) is None
    free = cr.artifact(kind=bx.ContextArtifactKind.RequiredSkill, content="calculator")
    assert store.put_artifact("bob", free) == bx.ContextArtifactPutResult.Stored
    with pytest.raises(ValueError, match="owner_id must not be empty"):
        store.put_artifact("", free)


def test_an_artifact_must_come_from_the_history_it_names(store, chat):
    store.append_history(FEED, chat[0], None)
    store.append_history(FEED, chat[1], None)
    summary = summary_of(store, 1, 2)
    # Bob has no such history, and alice's window 1..1 is another window.
    assert store.put_artifact("bob", summary) == bx.ContextArtifactPutResult.Conflict
    forged = cr.artifact(source_feed_id="chat", source_digest=summary.source_digest, covers_from_sequence=1,
                         covers_through_sequence=1)
    assert store.put_artifact("alice", forged) == bx.ContextArtifactPutResult.Conflict
    beyond = cr.artifact(source_feed_id="chat", source_digest=summary.source_digest, covers_from_sequence=1,
                         covers_through_sequence=5)
    assert store.put_artifact("alice", beyond) == bx.ContextArtifactPutResult.Conflict
    assert store.put_artifact("alice", summary) == bx.ContextArtifactPutResult.Stored


def test_stores_and_their_methods_keep_their_registered_shape():
    memory = bx.InMemoryContextStore()
    assert bx.InMemoryContextStore.hydrate_records is bx.ContextStore.hydrate_records
    assert bx.InMemoryContextStore.history_record_by_message_id is bx.ContextStore.history_record_by_message_id
    assert bx.InMemoryContextStore.append_history is not bx.ContextStore.append_history
    with pytest.raises(TypeError):
        memory.history_head(None)


READER = """
import json, sys
import brindlax_engine as bx
store = bx.SQLiteContextStore(sys.argv[1])
feed = bx.ContextStoreFeed("alice", "chat")
head = store.history_head(feed)
window = store.snapshot_history(feed, 1, head.sequence)
print(json.dumps({
    "head": [head.sequence, head.record_id],
    "records": [r.serialize_canonical() for r in store.hydrate_records(window)],
    "artifact": store.get_artifact("alice", sys.argv[2]).serialize_canonical(),
}))
"""


def test_another_process_sees_everything_a_sqlite_store_kept(tmp_path, chat):
    path = str(tmp_path / "context.db")
    store = bx.SQLiteContextStore(path)
    for record in chat:
        store.append_history(FEED, record, None)
    summary = summary_of(store, 1, 3)
    store.put_artifact("alice", summary)
    del store
    done = subprocess.run([sys.executable, "-c", READER, path, summary.id], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["head"] == [3, chat[2].id]
    assert seen["records"] == [r.serialize_canonical() for r in chat]
    assert seen["artifact"] == summary.serialize_canonical()
    reopened = bx.SQLiteContextStore(database_path=path)
    assert reopened.append_history(FEED, chat[2], None) == Append.AlreadyPresent


@pytest.mark.parametrize(
    ("statement", "message"),
    [
        ("UPDATE brindlax_context_history SET record = replace(record, 'hello', 'HELLO')", "message does not match"),
        ("UPDATE brindlax_context_history SET record = '{}' WHERE sequence = 2", "cannot be read: .*has no field 'record'"),
        ("DELETE FROM brindlax_context_history WHERE sequence = 2", "records are missing"),
    ],
)
def test_a_changed_database_is_refused_never_read(tmp_path, chat, statement, message):
    path = str(tmp_path / "context.db")
    store = bx.SQLiteContextStore(path)
    for record in chat:
        store.append_history(FEED, record, None)
    with sqlite3.connect(path) as database:
        database.execute(statement)
    with pytest.raises(RuntimeError, match=message):
        store.hydrate_records(bx.SQLiteContextStore(path).snapshot_history(FEED, 1, 3))


def test_an_unopenable_database_raises(tmp_path):
    with pytest.raises(RuntimeError, match="Could not open the SQLite context database"):
        bx.SQLiteContextStore(str(tmp_path / "missing" / "context.db"))


def test_two_threads_appending_to_one_sqlite_file_lose_nothing(tmp_path):
    path = str(tmp_path / "context.db")
    shared = bx.SQLiteContextStore(path)
    appends_per_thread = 40
    failures = []

    def append_all(store, name):
        try:
            for n in range(appends_per_thread):
                while True:
                    head = store.history_head(FEED)
                    record = cr.history_record(
                        sequence=head.sequence + 1,
                        message_id=f"{name}-{n}",
                        predecessor_id=head.record_id,
                        message=cr.message(f"{name} says {n}"),
                    )
                    result = store.append_history(FEED, record, head.record_id or "")
                    if result == Append.Appended:
                        break
                    assert result == Append.Conflict
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [
        threading.Thread(target=append_all, args=(shared, "shared")),
        threading.Thread(target=append_all, args=(bx.SQLiteContextStore(path), "own")),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    records = shared.hydrate_records(shared.snapshot_history(FEED, 1, 2 * appends_per_thread))
    assert sorted(r.message_id for r in records) == sorted(
        f"{name}-{n}" for name in ("shared", "own") for n in range(appends_per_thread)
    )
