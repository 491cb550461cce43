"""The native archive: lists of native messages kept on disk for one owner scope and one provider
descriptor, protected by an HMAC under a key kept apart, written so that a crash never costs an
earlier record. Failures come back as ProviderError values, never as exceptions or other data."""

import json
import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures import native_archive
from fixtures.model_server import ModelServer, ScriptedReply
from fixtures.native_archive import describe, descriptor, descriptor_source, every_part_kind_messages
from fixtures.provider_requests import user_message

Kind = bx.ProviderErrorKind
CHILD = Path(native_archive.__file__)
OWNER = "tenant-a"


@pytest.fixture
def paths(tmp_path):
    return tmp_path / "archive", tmp_path / "keys" / "archive.key"


@pytest.fixture
def archive(paths):
    made = bx.NativeArchive.provision(str(paths[0]), str(paths[1]), OWNER, descriptor())
    assert isinstance(made, bx.NativeArchive), made.safe_message
    return made


def reopen(paths, owner=OWNER, limits=None, **descriptor_members):
    limits = limits or bx.NativeArchiveLimits()
    return bx.NativeArchive.open(str(paths[0]), str(paths[1]), owner, descriptor(**descriptor_members), limits)


def saved(archive, messages, binding=""):
    reference = archive.save(messages, binding)
    assert isinstance(reference, str), reference.safe_message
    return reference


def failure(result, kind):
    assert isinstance(result, bx.ProviderError), f"expected a ProviderError, got {result!r}"
    assert result.kind == kind, result.safe_message
    return result.safe_message


def only_record(paths):
    [record] = (paths[0] / "records").iterdir()
    return record


def in_child(*arguments):
    done = subprocess.run([sys.executable, str(CHILD), *arguments], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def settings_file(paths, tmp_path, source=None):
    path = tmp_path / "archive.json"
    path.write_text(json.dumps({"directory": str(paths[0]), "key": str(paths[1]), "owner": OWNER,
                                "descriptor": source or descriptor_source()}))
    return path


# -- limits record


def test_limits_start_at_zero_and_take_unsigned_64_bit_values():
    limits = bx.NativeArchiveLimits()
    names = ["max_bytes", "max_messages", "max_parts", "max_json_depth", "max_records", "max_store_bytes"]
    assert [getattr(limits, name) for name in names] == [0] * 6
    limits.max_messages = 10
    limits.max_store_bytes = 2**64 - 1
    assert (limits.max_messages, limits.max_store_bytes) == (10, 2**64 - 1)


@pytest.mark.parametrize("value", [-1, 2**64, 1.5, None])
def test_limits_refuse_what_no_unsigned_64_bit_field_holds(value):
    limits = bx.NativeArchiveLimits()
    limits.max_parts = 7
    with pytest.raises(TypeError):
        limits.max_parts = value
    assert limits.max_parts == 7


# -- provisioning and opening


def test_provision_lays_out_the_directory_and_writes_a_private_key(paths, archive):
    directory, key = paths
    assert sorted(entry.name for entry in directory.iterdir()) == ["manifest.json", "records", "tmp"]
    assert len(key.read_text().strip()) == 64 and int(key.read_text(), 16) >= 0
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert archive.owner_scope == OWNER
    assert isinstance(reopen(paths), bx.NativeArchive)


def test_an_existing_key_file_is_used_as_it_is(paths, tmp_path):
    paths[1].parent.mkdir()
    paths[1].write_text("ab" * 32 + "\n")
    assert isinstance(bx.NativeArchive.provision(str(paths[0]), str(paths[1]), OWNER, descriptor()), bx.NativeArchive)
    assert paths[1].read_text() == "ab" * 32 + "\n"


def test_the_archive_object_has_no_constructor():
    with pytest.raises(TypeError):
        bx.NativeArchive()


def test_matches_descriptor_compares_the_endpoint_not_the_revision(archive):
    assert archive.matches_descriptor(descriptor()) is True
    assert archive.matches_descriptor(descriptor(revision=7)) is True
    assert archive.matches_descriptor(descriptor(base_url="https://other.example.com/v1")) is False
    assert archive.matches_descriptor(descriptor(id="another-endpoint")) is False
    with pytest.raises(TypeError):
        archive.matches_descriptor(descriptor=descriptor())


@pytest.mark.parametrize("change, kind, words", [
    ({"owner": "tenant-b"}, Kind.Permission, "another owner scope"),
    ({"base_url": "https://other.example.com/v1"}, Kind.InvalidConfig, "another provider descriptor"),
    ({"family": "anthropic.messages"}, Kind.InvalidConfig, "another provider descriptor"),
], ids=["owner", "endpoint", "family"])
def test_open_refuses_another_owner_or_descriptor(paths, archive, change, kind, words):
    assert words in failure(reopen(paths, **change), kind)


def test_open_refuses_a_key_the_archive_was_not_provisioned_with(paths, archive):
    paths[1].write_text("cd" * 32 + "\n")
    assert "does not verify under this key" in failure(reopen(paths), Kind.InvalidConfig)


@pytest.mark.parametrize("setup, kind", [
    ("empty directory", Kind.NotFound),
    ("missing key", Kind.NotFound),
    ("key of wrong form", Kind.InvalidConfig),
    ("manifest not json", Kind.ProtocolCorrupt),
])
def test_open_reports_what_is_missing_or_damaged(paths, archive, tmp_path, setup, kind):
    directory, key = paths
    if setup == "empty directory":
        directory = tmp_path / "empty"
        directory.mkdir()
    elif setup == "missing key":
        key.unlink()
    elif setup == "key of wrong form":
        key.write_text("not a key\n")
    else:
        (directory / "manifest.json").write_text("{")
    result = bx.NativeArchive.open(str(directory), str(key), OWNER, descriptor())
    assert failure(result, kind)


def test_provision_refuses_a_directory_that_holds_an_archive(paths, archive):
    again = bx.NativeArchive.provision(str(paths[0]), str(paths[1]), OWNER, descriptor())
    assert "already holds a native archive" in failure(again, Kind.InvalidConfig)


@pytest.mark.parametrize("directory, key_name, owner, words", [
    ("archive", "archive/archive.key", OWNER, "outside the archive directory"),
    ("archive", "archive/../archive/records/x.key", OWNER, "outside the archive directory"),
    ("archive", "key", "", "owner scope is empty"),
    ("archive", "key", "x" * 1025, "longer than 1024 bytes"),
    ("archive", "key", "tenant\nb", "without control characters"),
    ("archive\0x", "key", OWNER, "NUL byte"),
    ("archive", "key\0x", OWNER, "NUL byte"),
    ("", "key", OWNER, "is empty"),
], ids=["key-inside", "key-inside-by-dots", "empty-owner", "long-owner", "owner-newline", "nul-directory",
        "nul-key", "empty-directory"])
def test_provision_refuses_unsafe_settings(tmp_path, directory, key_name, owner, words):
    directory = str(tmp_path / directory) if directory else ""
    result = bx.NativeArchive.provision(directory, str(tmp_path / key_name), owner, descriptor())
    assert words in failure(result, Kind.InvalidConfig)


def test_provision_and_open_check_their_argument_types(paths):
    with pytest.raises(TypeError):
        bx.NativeArchive.provision(str(paths[0]), str(paths[1]), OWNER, "descriptor")
    with pytest.raises(TypeError):
        bx.NativeArchive.open(str(paths[0]), str(paths[1]), OWNER, None)
    with pytest.raises(TypeError):
        bx.NativeArchive.open(str(paths[0]), str(paths[1]), OWNER, descriptor(), None)


def test_limits_are_copied_when_the_archive_is_opened(paths, archive):
    limits = bx.NativeArchiveLimits()
    limits.max_messages = 1
    opened = reopen(paths, limits=limits)
    limits.max_messages = 100
    two = [bx.ProviderMessage(), bx.ProviderMessage()]
    failure(opened.save(two), Kind.ResourceLimit)


# -- saving and loading


def test_every_part_kind_survives_a_round_trip_into_another_process(paths, archive, tmp_path):
    messages = every_part_kind_messages()
    reference = saved(archive, messages, "thread-7")
    assert reference.startswith("nar1:") and len(reference) == 69

    loaded = in_child("load", str(settings_file(paths, tmp_path)), reference, "thread-7")
    assert json.loads(loaded) == describe(messages)


@pytest.mark.parametrize("family", ["openai.responses", "anthropic.messages", "google.generate",
                                    "google.interactions"])
@pytest.mark.parametrize("mode", [bx.ProviderMode.Collect, bx.ProviderMode.Stream], ids=["collect", "stream"])
def test_a_loaded_reply_goes_back_to_its_family_unchanged_from_another_process(paths, tmp_path, family, mode):
    with ModelServer() as server:
        source = server.descriptor_source(family)
        archive = bx.NativeArchive.provision(str(paths[0]), str(paths[1]), OWNER, bx.load_provider_descriptor(source))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(source),
                                     bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
        server.enqueue(ScriptedReply(text="Done.", reasoning="Check the map", signature="sig-1"))
        [reply] = provider.invoke(bx.make_provider_request(provider, "test-model", [user_message("hi")],
                                                           mode=mode)).messages
        reference = saved(archive, [user_message("hi"), reply, user_message("again")])

        in_child("replay", str(settings_file(paths, tmp_path, source)), reference, "sk-loopback")
        sent = server.requests[-1].body
    items = {"openai.responses": lambda: sent["input"][1:-1], "anthropic.messages": lambda: sent["messages"][1]["content"],
             "google.generate": lambda: sent["contents"][1], "google.interactions": lambda: sent["input"][1]["content"]}
    assert items[family]() == reply.wire_output


def test_load_gives_new_messages_equal_to_those_saved(archive):
    messages = every_part_kind_messages()
    loaded = archive.load(saved(archive, tuple(messages)))
    assert describe(loaded) == describe(messages)
    assert all(type(message) is bx.ProviderMessage for message in loaded)


def test_the_same_list_under_the_same_binding_is_stored_once(paths, archive):
    messages = every_part_kind_messages()
    first = saved(archive, messages, "a")
    assert saved(archive, messages, "a") == first
    assert saved(archive, messages, "b") != first
    assert len(list((paths[0] / "records").iterdir())) == 2


def test_save_refuses_anything_but_messages(archive):
    with pytest.raises(TypeError):
        archive.save([bx.ProviderMessage(), "not a message"])
    with pytest.raises(TypeError):
        archive.save("text")


@pytest.mark.parametrize("saved_with, loaded_with", [("thread-7", ""), ("", "thread-7"), ("a", "b")])
def test_a_record_loads_only_with_its_own_binding(archive, saved_with, loaded_with):
    reference = saved(archive, every_part_kind_messages(), saved_with)
    failure(archive.load(reference, loaded_with), Kind.NotFound)


def test_a_binding_is_stored_not_interpreted(archive):
    binding = "../../etc/passwd"
    reference = saved(archive, every_part_kind_messages(), binding)
    assert len(archive.load(reference, binding)) == 3
    failure(archive.save([], "x\0y"), Kind.InvalidRequest)
    failure(archive.save([], "x" * 4097), Kind.InvalidRequest)


@pytest.mark.parametrize("reference", [
    "../../etc/passwd", "/etc/passwd", "nar1:../../../../etc/passwd", "nar1:" + "0" * 63 + "\0",
    "nar1:" + "A" * 64, "nar1:" + "0" * 65, "nar1:" + "0" * 63, "nar2:" + "0" * 64, "x" * 100_000, "",
], ids=["parent", "absolute", "prefixed-parent", "nul", "upper-case", "long", "short", "other-prefix",
        "huge", "empty"])
def test_references_that_could_name_another_file_are_refused(archive, reference):
    assert "Invalid native archive reference" in failure(archive.load(reference), Kind.InvalidRequest)


def test_an_unknown_reference_is_not_found(archive):
    failure(archive.load("nar1:" + "0" * 64), Kind.NotFound)


# -- integrity


def flip_byte(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


@pytest.mark.parametrize("damage", [
    lambda data: flip_byte(data, len(data) // 2),
    lambda data: flip_byte(data, len(data) - 1),
    lambda data: flip_byte(data, 20),
    lambda data: data[:-1],
    lambda data: data[: len(data) // 2],
    lambda data: data[:4],
    lambda data: b"",
    lambda data: data + b"\0",
], ids=["payload-byte", "mac-byte", "header-byte", "last-byte-cut", "cut-in-half", "cut-to-4", "emptied",
        "byte-appended"])
def test_a_damaged_record_fails_its_integrity_check(paths, archive, damage):
    reference = saved(archive, every_part_kind_messages())
    record = only_record(paths)
    record.write_bytes(damage(record.read_bytes()))
    failure(archive.load(reference), Kind.ProtocolCorrupt)


def test_a_record_moved_to_another_reference_fails_its_integrity_check(paths, archive):
    first = saved(archive, [bx.ProviderMessage(id="first")])
    second = saved(archive, [bx.ProviderMessage(id="second")])
    records = paths[0] / "records"
    (records / f"{second[5:]}.nar").write_bytes((records / f"{first[5:]}.nar").read_bytes())
    assert "integrity check" in failure(archive.load(second), Kind.ProtocolCorrupt)


def test_a_record_written_under_another_owner_does_not_load(tmp_path):
    key = tmp_path / "shared.key"
    mine = bx.NativeArchive.provision(str(tmp_path / "mine"), str(key), "tenant-a", descriptor())
    theirs = bx.NativeArchive.provision(str(tmp_path / "theirs"), str(key), "tenant-b", descriptor())
    reference = saved(theirs, every_part_kind_messages())
    [record] = (tmp_path / "theirs" / "records").iterdir()
    (tmp_path / "mine" / "records" / record.name).write_bytes(record.read_bytes())
    assert "another owner scope" in failure(mine.load(reference), Kind.Permission)


def test_a_record_under_another_key_fails_its_integrity_check(tmp_path):
    mine = bx.NativeArchive.provision(str(tmp_path / "mine"), str(tmp_path / "mine.key"), OWNER, descriptor())
    theirs = bx.NativeArchive.provision(str(tmp_path / "theirs"), str(tmp_path / "theirs.key"), OWNER, descriptor())
    reference = saved(theirs, every_part_kind_messages())
    [record] = (tmp_path / "theirs" / "records").iterdir()
    (tmp_path / "mine" / "records" / record.name).write_bytes(record.read_bytes())
    assert "integrity check" in failure(mine.load(reference), Kind.ProtocolCorrupt)


# -- limits


def limited(paths, **fields):
    limits = bx.NativeArchiveLimits()
    for name, value in fields.items():
        setattr(limits, name, value)
    opened = reopen(paths, limits=limits)
    assert isinstance(opened, bx.NativeArchive), opened.safe_message
    return opened


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def call_with_input(value):
    call = bx.ProviderToolCall()
    call.input = value
    return bx.ProviderMessage(parts=[call])


@pytest.mark.parametrize("fields, within, beyond", [
    ({"max_messages": 2}, [bx.ProviderMessage()] * 2, [bx.ProviderMessage()] * 3),
    ({"max_parts": 3}, [bx.ProviderMessage(parts=[bx.Text("a")] * 3)],
     [bx.ProviderMessage(parts=[bx.Text("a")] * 2)] * 2),
    ({"max_json_depth": 5}, [call_with_input(nested(5))], [call_with_input(nested(6))]),
    ({"max_bytes": 400}, [bx.ProviderMessage(parts=[bx.Text("a" * 100)])],
     [bx.ProviderMessage(parts=[bx.Text("a" * 400)])]),
], ids=["messages", "parts", "json-depth", "bytes"])
def test_a_record_past_a_limit_is_refused(paths, archive, fields, within, beyond):
    opened = limited(paths, **fields)
    saved(opened, within)
    assert failure(opened.save(beyond), Kind.ResourceLimit)


def test_the_store_limits_count_distinct_records(paths, archive):
    opened = limited(paths, max_records=2)
    saved(opened, [bx.ProviderMessage(id="1")])
    saved(opened, [bx.ProviderMessage(id="1")])  # stored already: no new record
    saved(opened, [bx.ProviderMessage(id="2")])
    assert "its limit" in failure(opened.save([bx.ProviderMessage(id="3")]), Kind.ResourceLimit)
    assert isinstance(limited(paths, max_records=2).save([bx.ProviderMessage(id="1")]), str)
    failure(limited(paths, max_records=2).save([bx.ProviderMessage(id="4")]), Kind.ResourceLimit)


def test_the_store_byte_limit_counts_what_is_on_disk(paths, archive):
    saved(archive, [bx.ProviderMessage(parts=[bx.Text("a" * 1000)])])
    size = only_record(paths).stat().st_size
    opened = limited(paths, max_store_bytes=2 * size + 10)
    saved(opened, [bx.ProviderMessage(parts=[bx.Text("b" * 1000)])])
    failure(opened.save([bx.ProviderMessage(parts=[bx.Text("c" * 1000)])]), Kind.ResourceLimit)


def test_a_record_past_the_readers_limits_is_refused_on_load(paths, archive):
    reference = saved(archive, [bx.ProviderMessage(parts=[bx.Text("a" * 1000)] * 5)])
    assert "larger than" in failure(limited(paths, max_bytes=500).load(reference), Kind.ResourceLimit)
    failure(limited(paths, max_parts=4).load(reference), Kind.ResourceLimit)


# -- crash safety


def test_a_process_killed_while_saving_leaves_every_earlier_record_loadable(paths, archive, tmp_path):
    child = subprocess.Popen([sys.executable, str(CHILD), "save-forever", str(settings_file(paths, tmp_path))],
                             stdout=subprocess.PIPE, text=True)
    references = []
    try:
        for line in child.stdout:
            references.append(line.split())
            if len(references) == 3:
                break
        os.kill(child.pid, signal.SIGKILL)  # most likely in the middle of writing the fourth
    finally:
        child.kill()
        child.wait(timeout=30)
    assert len(references) == 3

    reopened = reopen(paths)
    assert isinstance(reopened, bx.NativeArchive), reopened.safe_message
    for number, reference in references:
        [message] = reopened.load(reference)
        assert message.parts[0].value.startswith(number + ":")
    for record in (paths[0] / "records").iterdir():
        assert isinstance(reopened.load("nar1:" + record.stem), list)


def test_saving_the_same_messages_again_mends_a_damaged_record(paths, archive):
    messages = every_part_kind_messages()
    reference = saved(archive, messages)
    record = only_record(paths)
    record.write_bytes(record.read_bytes()[:-10])
    failure(archive.load(reference), Kind.ProtocolCorrupt)
    assert saved(archive, messages) == reference
    assert describe(archive.load(reference)) == describe(messages)
