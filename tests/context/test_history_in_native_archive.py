"""History records whose native messages a native archive keeps: the record's text names the
message by the archive's reference, under its owner's id, and reads back only with that archive
and that owner."""

import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr
from fixtures import native_archive as na

TESTS = Path(__file__).resolve().parents[1]
FEED = bx.ContextStoreFeed("alice", "chat")


@pytest.fixture
def settings(tmp_path):
    settings = {"directory": str(tmp_path / "archive"), "key": str(tmp_path / "archive.key"), "owner": "tenant-1",
                "descriptor": na.descriptor_source()}
    archive = bx.NativeArchive.provision(settings["directory"], settings["key"], settings["owner"],
                                         bx.load_provider_descriptor(settings["descriptor"]))
    assert isinstance(archive, bx.NativeArchive), archive.safe_message
    return settings


@pytest.fixture
def archive(settings):
    return na.open_archive(settings)


def rich_record(**fields):
    message = bx.ProviderMessage(bx.ProviderRole.Assistant, na.every_part_kind(), "m-rich")
    return cr.history_record(message=message, trust=bx.RuntimeTrustClass.ModelOutput, **fields)


def test_the_archive_keeps_the_message_and_the_record_keeps_its_id(archive):
    record = rich_record()
    text = record.serialize_canonical(archive, "alice")
    stored = json.loads(text)
    assert "message" not in stored and stored["message_reference"]
    assert stored["id"] == record.id and stored["message_digest"] == json.loads(record.serialize_canonical())[
        "message_digest"]
    again = bx.RuntimeHistoryRecord.parse(text, archive, bytearray(b"alice"))
    assert again.id == record.id
    assert na.describe(again.message) == na.describe(record.message)
    assert again.serialize_canonical() == record.serialize_canonical()
    assert record.serialize_canonical(None, "") == record.serialize_canonical()
    with pytest.raises(TypeError):
        record.serialize_canonical(None)


@pytest.mark.parametrize(
    ("read", "message"),
    [
        (lambda text, archive: bx.RuntimeHistoryRecord.parse(text), "keeps its message in a native archive"),
        (lambda text, archive: bx.RuntimeHistoryRecord.parse(text, archive, "bob"), "does not give back the message"),
        (lambda text, archive: bx.RuntimeHistoryRecord.parse(text, archive), "an empty owner id names nobody"),
        (lambda text, archive: bx.RuntimeHistoryRecord.parse(
            text.replace(json.loads(text)["message_reference"], "../../etc/passwd"), archive, "alice"),
         "does not give back the message"),
        (lambda text, archive: bx.RuntimeHistoryRecord.parse(
            text.replace(json.loads(text)["message_reference"], _other_reference(archive)), archive, "alice"),
         "message does not match its stored digest"),
    ],
    ids=["no archive", "another owner", "empty owner", "path as reference", "another message"],
)
def test_an_archived_message_reads_back_only_for_its_owner(archive, read, message):
    text = rich_record().serialize_canonical(archive, "alice")
    with pytest.raises(ValueError, match=message):
        read(text, archive)


def _other_reference(archive):
    return json.loads(cr.history_record().serialize_canonical(archive, "alice"))["message_reference"]


def test_an_empty_owner_id_keeps_nothing(archive):
    with pytest.raises(ValueError, match="an empty owner id names nobody"):
        rich_record().serialize_canonical(archive, "")


READER = """
import json, sys
sys.path.insert(0, sys.argv[3])
import brindlax_engine as bx
from fixtures import native_archive as na
archive = na.open_archive(json.loads(sys.argv[2]))
store = bx.SQLiteContextStore(sys.argv[1], archive=archive)
feed = bx.ContextStoreFeed("alice", "chat")
head = store.history_head(feed)
records = store.hydrate_records(store.snapshot_history(feed, 1, head.sequence))
print(json.dumps([[r.id, na.describe(r.message)] for r in records]))
"""


def test_a_sqlite_store_keeps_messages_in_its_archive_across_processes(settings, archive, tmp_path):
    path = str(tmp_path / "context.db")
    store = bx.SQLiteContextStore(path, archive)
    first = rich_record()
    second = cr.history_record(sequence=2, message_id="m2", predecessor_id=first.id, message=cr.message("secret"))
    for record in (first, second):
        assert store.append_history(FEED, record, None) == bx.ContextStoreAppendResult.Appended
    assert store.history_record_by_message_id(FEED, "m2").message.parts[0].value == "secret"
    with sqlite3.connect(path) as database:
        texts = [row[0] for row in database.execute("SELECT record FROM brindlax_context_history")]
    assert all("message_reference" in text and "secret" not in text for text in texts)

    done = subprocess.run([sys.executable, "-c", READER, path, json.dumps(settings), str(TESTS)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [[r.id, na.describe(r.message)] for r in (first, second)]

    without = bx.SQLiteContextStore(path)
    with pytest.raises(RuntimeError, match="cannot be read: .*keeps its message in a native archive"):
        without.hydrate_records(without.snapshot_history(FEED, 1, 2))
