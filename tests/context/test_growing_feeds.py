"""A SQLite context store reads a feed that grows from where it left off: its windows, digests and
records are those a store that never read the feed gives, whatever it read before, and a feed
changed behind its back (another connection at the database) is still refused, never read."""

import hashlib
import json
import sqlite3

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr
from fixtures import governed
from fixtures.model_server import ScriptedReply

FEED = bx.ContextStoreFeed("alice", 'chat "record_ids":[ ✓')  # quotes and a marker-like text


def appended(store, texts):
    head = store.history_head(FEED)
    records = []
    for offset, text in enumerate(texts):
        sequence = head.sequence + offset + 1
        record = cr.history_record(feed_id=FEED.feed_id, sequence=sequence, message_id=f"m{sequence}",
                                   predecessor_id=records[-1].id if records else head.record_id,
                                   message=cr.message(text))
        assert store.append_history(FEED, record, None) == bx.ContextStoreAppendResult.Appended
        records.append(record)
    return records


def range_digest(records, from_sequence, through_sequence):
    """The digest docs/context.md gives a window, computed here from its records."""
    text = json.dumps({"record": "context_history_range", "version": 1, "owner_id": FEED.owner_id,
                       "feed_id": FEED.feed_id, "from_sequence": from_sequence,
                       "through_sequence": through_sequence,
                       "record_ids": [r.id for r in records[from_sequence - 1:through_sequence]]},
                      sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


# Windows read one after another by one store, the feed growing by two records before each.
READS = [
    ("from the start, as it grows", [(1, 4), (1, 6), (1, 8), (1, 10)]),
    ("newest first, then older", [(3, 4), (1, 6), (2, 3), (7, 8)]),
    ("apart from what was read", [(1, 2), (5, 6), (1, 8), (9, 10)]),
    ("from one sequence, then an earlier end", [(2, 4), (2, 3), (2, 8), (4, 4)]),
]


@pytest.mark.parametrize("windows", [w for _, w in READS], ids=[name for name, _ in READS])
def test_windows_of_a_growing_feed_read_as_a_fresh_store_reads_them(tmp_path, windows):
    path = str(tmp_path / "context.db")
    reader = bx.SQLiteContextStore(path)
    records = appended(reader, ["one", "two"])
    for turn, (first, last) in enumerate(windows):
        records += appended(reader, [f"question {turn}", f"answer {turn}"])
        window = reader.snapshot_history(FEED, first, last)
        fresh = bx.SQLiteContextStore(path).snapshot_history(FEED, first, last)
        assert window.digest == fresh.digest == range_digest(records, first, last)
        assert [r.id for r in reader.hydrate_records(window)] == [r.id for r in records[first - 1:last]]


def test_records_another_store_appends_are_read_and_checked(tmp_path):
    path = str(tmp_path / "context.db")
    reader, writer = bx.SQLiteContextStore(path), bx.SQLiteContextStore(path)
    records = appended(writer, ["one", "two"])
    reader.hydrate_records(reader.snapshot_history(FEED, 1, 2))

    records += appended(writer, ["three"])

    window = reader.snapshot_history(FEED, 1, 3)
    assert window.digest == range_digest(records, 1, 3)
    assert [r.id for r in reader.hydrate_records(window)] == [r.id for r in records]


# A change made by another connection to rows the store has read already.
CHANGES = [
    ("UPDATE brindlax_context_history SET record = replace(record, 'two', 'TWO')", "message does not match"),
    ("UPDATE brindlax_context_history SET record = '{}' WHERE sequence = 2", "cannot be read: .*has no field 'record'"),
    ("DELETE FROM brindlax_context_history WHERE sequence = 2", "records are missing"),
]


@pytest.mark.parametrize(("statement", "message"), CHANGES)
def test_a_feed_changed_after_it_was_read_is_refused(tmp_path, statement, message):
    path = str(tmp_path / "context.db")
    store = bx.SQLiteContextStore(path)
    appended(store, ["one", "two", "three"])
    window = store.snapshot_history(FEED, 1, 3)
    store.hydrate_records(window)

    with sqlite3.connect(path) as database:
        database.execute(statement)

    with pytest.raises(RuntimeError, match=message):
        store.hydrate_records(window)


def test_a_governed_turn_on_a_feed_changed_behind_its_back_sends_nothing(server, provider, tmp_path):
    server.enqueue(ScriptedReply(text="It ships today."))
    context, receipts = governed.sqlite_stores(tmp_path)
    governed.seed_history(context, "one", "two")
    profile = governed.strict_profile(provider, context, receipts)
    profile.invoke(governed.request(provider, "Where is my order?"))

    with sqlite3.connect(tmp_path / "context.db") as database:
        database.execute("UPDATE brindlax_context_history SET record = replace(record, 'one', 'ONE')")

    with pytest.raises(RuntimeError, match="message does not match"):
        profile.invoke(governed.request(provider, "And when?"))
    assert len(server.requests) == 1


def forge_middle_record(database, store, folder):
    """Puts a validly sealed record with another message in the place of the feed's second one."""
    second = governed.history(store)[1]
    forged = cr.history_record(feed_id=second.feed_id, sequence=2, message_id=second.message_id,
                               predecessor_id=second.predecessor_id, message=cr.message("forged 2"))
    database.execute("UPDATE brindlax_context_history SET record = ?, record_id = ? WHERE sequence = 2",
                     (forged.serialize_canonical(), forged.id))


def replace_whole_feed(database, store, folder):
    """Puts another feed of as many validly sealed records in the place of the feed."""
    other = bx.SQLiteContextStore(str(folder / "other.db"))
    governed.seed_history(other, *[f"forged {n}" for n in range(store.history_head(governed.feed()).sequence)])
    database.execute("ATTACH DATABASE ? AS other", (str(folder / "other.db"),))
    database.execute("DELETE FROM brindlax_context_history")
    database.execute("INSERT INTO brindlax_context_history SELECT * FROM other.brindlax_context_history")


@pytest.mark.parametrize("rewrite", [forge_middle_record, replace_whole_feed],
                         ids=["a middle record replaced", "the whole feed replaced"])
def test_a_turn_after_the_epochs_window_was_rewritten_is_refused(server, provider, tmp_path, rewrite):
    server.enqueue(ScriptedReply(text="a0"), ScriptedReply(text="a1"))
    context, receipts = governed.sqlite_stores(tmp_path)
    governed.seed_history(context, "q0", "a", "q")
    profile = governed.strict_profile(provider, context, receipts)
    profile.invoke(governed.request(provider, "q1"))

    with sqlite3.connect(tmp_path / "context.db") as database:
        rewrite(database, context, tmp_path)

    with pytest.raises(ValueError, match="its raw window is not the history"):
        profile.invoke(governed.request(provider, "q2"))
    assert len(server.requests) == 1
