"""Checkpoint, PendingWrite and CheckpointPhase as plain Python values."""

import pickle
import re

import pytest

from brindlax_engine import ChannelWrite, Checkpoint, CheckpointPhase, PendingWrite, _brindlax


def test_new_checkpoint_defaults():
    checkpoint = Checkpoint()
    assert checkpoint.schema_version == 4
    assert checkpoint.interrupt_phase == CheckpointPhase.Completed
    assert (checkpoint.step, checkpoint.timestamp) == (0, 0)
    assert [checkpoint.id, checkpoint.thread_id, checkpoint.parent_id, checkpoint.current_node] == [""] * 4
    assert checkpoint.next_nodes == []
    assert checkpoint.barrier_state == {}
    assert checkpoint.channel_values is None


def test_new_pending_write_defaults():
    write = PendingWrite()
    assert [write.task_id, write.task_path, write.node_name] == [""] * 3
    assert (write.step, write.timestamp) == (0, 0)
    assert write.writes is None


def test_next_nodes_keep_order_and_reads_are_detached():
    checkpoint = Checkpoint()
    checkpoint.next_nodes = ("b", "a")
    read = checkpoint.next_nodes
    read.append("c")
    assert checkpoint.next_nodes == ["b", "a"]


@pytest.mark.parametrize(
    ("record", "field"),
    [(Checkpoint, "channel_values"), (Checkpoint, "metadata"), (PendingWrite, "writes"), (PendingWrite, "sends")],
)
def test_json_fields_read_as_new_objects(record, field):
    instance = record()
    setattr(instance, field, {"x": 1})
    getattr(instance, field)["y"] = 2
    assert getattr(instance, field) == {"x": 1}


def test_pending_write_keeps_a_list_of_writes():
    write = PendingWrite()
    write.writes = [{"channel": "x", "value": 1}]
    assert write.writes == [{"channel": "x", "value": 1}]


@pytest.mark.parametrize("members", [{"b", "a"}, frozenset({"a", "b"})], ids=["set", "frozenset"])
def test_barrier_state_reads_back_as_sets(members):
    checkpoint = Checkpoint()
    checkpoint.barrier_state = {"join": members, "alone": set()}
    assert checkpoint.barrier_state == {"alone": set(), "join": {"a", "b"}}
    assert list(checkpoint.barrier_state) == ["alone", "join"]


def test_string_fields_take_bytes_and_refuse_bad_utf8_on_read():
    checkpoint = Checkpoint()
    checkpoint.thread_id = b"thread"
    checkpoint.current_node = bytearray(b"node")
    assert (checkpoint.thread_id, checkpoint.current_node) == ("thread", "node")
    checkpoint.id = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        checkpoint.id


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("barrier_state", {"join": ["a"]}),
        ("barrier_state", {"join": "a"}),
        ("barrier_state", [("join", {"a"})]),
        ("barrier_state", {1: {"a"}}),
        ("next_nodes", "ab"),
        ("next_nodes", b"ab"),
        ("next_nodes", ["a", 1]),
        ("id", 5),
        ("interrupt_phase", 3),
        ("interrupt_phase", ChannelWrite.Mode.OVERWRITE),
        ("schema_version", -1),
        ("schema_version", 2**32),
        ("step", 2**63),
        ("step", 1.0),
    ],
)
def test_refused_writes_raise_type_error_and_leave_the_field(field, value):
    checkpoint = Checkpoint()
    checkpoint.barrier_state = {"kept": {"x"}}
    checkpoint.next_nodes = ["kept"]
    before = getattr(checkpoint, field)
    with pytest.raises(TypeError):
        setattr(checkpoint, field, value)
    assert getattr(checkpoint, field) == before


def test_integer_fields_take_their_whole_range():
    checkpoint = Checkpoint()
    checkpoint.step = -5
    checkpoint.timestamp = -(2**63)
    checkpoint.schema_version = 2**32 - 1
    assert (checkpoint.step, checkpoint.timestamp, checkpoint.schema_version) == (-5, -(2**63), 2**32 - 1)


def test_interrupt_phase_reads_back_its_member():
    checkpoint = Checkpoint()
    checkpoint.interrupt_phase = CheckpointPhase.NodeInterrupt
    phase = checkpoint.interrupt_phase
    checkpoint.interrupt_phase = CheckpointPhase.Before
    assert phase == CheckpointPhase.NodeInterrupt


def test_generate_id_is_a_static_time_ordered_uuid():
    first, second = Checkpoint.generate_id(), Checkpoint.generate_id()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", first)
    assert first != second
    assert first[:13] <= second[:13]  # the millisecond timestamp leads


def test_checkpoint_phase_members_and_values():
    assert [(m.name, m.value) for m in CheckpointPhase.__members__.values()] == [
        ("Before", 0), ("After", 1), ("Completed", 2), ("NodeInterrupt", 3), ("Updated", 4),
    ]  # fmt: skip
    assert not hasattr(_brindlax, "Updated")
    assert not hasattr(_brindlax, "Before")


def test_checkpoint_phase_is_a_strict_enum():
    assert CheckpointPhase.Completed != 2
    assert CheckpointPhase(2) == CheckpointPhase.Completed
    assert int(CheckpointPhase.Updated) == 4
    assert CheckpointPhase(7).value == 7  # any 32-bit value, named or not
    assert pickle.loads(pickle.dumps(CheckpointPhase.After)) == CheckpointPhase.After
    assert hash(CheckpointPhase.After) == hash(CheckpointPhase(1))
    for bad in (2**31, -(2**31) - 1, 1.0, "1"):
        with pytest.raises(TypeError):
            CheckpointPhase(bad)
    with pytest.raises(TypeError):
        CheckpointPhase.Before < CheckpointPhase.After


def test_records_reject_new_attributes():
    with pytest.raises(AttributeError):
        Checkpoint().extra = 1
    with pytest.raises(AttributeError):
        PendingWrite().extra = 1
