import pytest

from brindlax_engine import (
    END_NODE,
    START_NODE,
    ChannelWrite,
    ChannelWriteList,
    Command,
    GraphEvent,
    Send,
    SendList,
    StreamMode,
)


def test_channel_write_defaults_and_repr():
    write = ChannelWrite("messages", [1, 2])
    assert (write.channel, write.value, write.mode) == ("messages", [1, 2], ChannelWrite.Mode.REDUCE)
    assert repr(write) == "<ChannelWrite channel=messages>"
    overwrite = ChannelWrite("messages", [], mode=ChannelWrite.Mode.OVERWRITE)
    assert repr(overwrite) == "<ChannelWrite channel=messages mode=OVERWRITE>"


def test_mode_members_live_on_the_class_too():
    assert ChannelWrite.OVERWRITE is ChannelWrite.Mode.OVERWRITE
    assert not hasattr(GraphEvent, "NODE_START")


def test_enum_member_read_is_a_view_of_the_field():
    write = ChannelWrite("c", 1)
    mode = write.mode
    write.mode = ChannelWrite.Mode.OVERWRITE
    assert mode == ChannelWrite.Mode.OVERWRITE


class TaggedWrite(ChannelWrite):
    pass


class FixedWrite(ChannelWrite):
    def __init__(self, value):
        super().__init__("fixed", value, ChannelWrite.Mode.OVERWRITE)


class AllocatedWrite(ChannelWrite):
    def __new__(cls, *args):
        return super().__new__(cls)


# Every way to make a write: (how, its channel, value and mode).
WRITES = {
    "two arguments": (lambda: ChannelWrite("c", [1]), ("c", [1], ChannelWrite.Mode.REDUCE)),
    "a mode": (lambda: ChannelWrite("c", 1, ChannelWrite.Mode.OVERWRITE), ("c", 1, ChannelWrite.Mode.OVERWRITE)),
    "a mode by keyword": (lambda: ChannelWrite("c", 1, mode=ChannelWrite.OVERWRITE), ("c", 1, ChannelWrite.Mode.OVERWRITE)),
    "keywords only": (lambda: ChannelWrite(value={"a": 1}, channel="c"), ("c", {"a": 1}, ChannelWrite.Mode.REDUCE)),
    "a subclass": (lambda: TaggedWrite("c", None, ChannelWrite.OVERWRITE), ("c", None, ChannelWrite.Mode.OVERWRITE)),
    "a subclass's own constructor": (lambda: FixedWrite(2), ("fixed", 2, ChannelWrite.Mode.OVERWRITE)),
    "a subclass's own allocation": (lambda: AllocatedWrite("c", 2), ("c", 2, ChannelWrite.Mode.REDUCE)),
}


@pytest.mark.parametrize("make, expected", WRITES.values(), ids=WRITES.keys())
def test_channel_write_construction(make, expected):
    write = make()
    assert (write.channel, write.value, write.mode) == expected


def test_a_second_constructor_call_changes_nothing():
    write = ChannelWrite("a", 1)
    write.__init__("b", 2)
    assert (write.channel, write.value) == ("a", 1)


@pytest.mark.parametrize(
    "make",
    [lambda: ChannelWrite("c"), lambda: ChannelWrite("c", 1, 1), lambda: ChannelWrite(1, 1),
     lambda: ChannelWrite("\ud800", 1), lambda: ChannelWrite("c", 1, ChannelWrite.REDUCE, 4),
     lambda: ChannelWrite("c", 1, kind=ChannelWrite.REDUCE)],
    ids=["no-value", "int-mode", "int-channel", "channel-not-utf8", "four-arguments", "unknown-keyword"],
)
def test_channel_write_argument_errors(make):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        make()


def test_a_subclass_that_skips_the_constructor_is_refused():
    class Unmade(ChannelWrite):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="must be called when overriding __init__"):
        Unmade()


@pytest.mark.parametrize(
    ("make", "member"),
    [
        (lambda: ChannelWrite("c", {"a": 1}), "value"),
        (lambda: Send("worker", {"a": 1}), "input"),
        (lambda: _event_with({"a": 1}), "data"),
    ],
)
def test_json_members_read_as_new_objects(make, member):
    record = make()
    getattr(record, member)["a"] = 2
    assert getattr(record, member) == {"a": 1}


def _event_with(data):
    event = GraphEvent()
    event.data = data
    return event


def test_send_defaults():
    assert Send("worker").input == {}
    assert Send("worker").target_node == "worker"


def test_command_updates_are_live_and_copied_on_assignment():
    first = Command("next")
    assert len(first.updates) == 0
    first.updates.append(ChannelWrite("c", 1))
    assert len(first.updates) == 1
    second = Command("other", updates=first.updates)
    first.updates.append(ChannelWrite("c", 2))
    assert len(second.updates) == 1
    assert Command("x", [ChannelWrite("c", 1)]).updates[0].value == 1


def test_channel_write_list_conversion_from_list_but_not_tuple():
    writes = (ChannelWrite("a", 1), ChannelWrite("b", 2))
    with pytest.raises(TypeError):
        Command("next", writes)
    assert [w.channel for w in Command("next", ChannelWriteList(writes)).updates] == ["a", "b"]
    assert [w.channel for w in Command("next", list(writes)).updates] == ["a", "b"]


def test_send_list_holds_sends():
    sends = SendList([Send("a"), Send("b", {"n": 1})])
    sends[1].target_node = "c"
    assert [(s.target_node, s.input) for s in sends] == [("a", {}), ("c", {"n": 1})]


def test_graph_event_defaults():
    event = GraphEvent()
    assert (event.type, event.node_name, event.data) == (GraphEvent.Type.NODE_START, "", None)


def test_stream_mode_flags():
    combined = StreamMode.EVENTS | StreamMode.TOKENS
    assert isinstance(combined, StreamMode) and int(combined) == 3
    assert combined == StreamMode(3)
    assert StreamMode.ALL & StreamMode.DEBUG == StreamMode.DEBUG
    assert int(StreamMode.ALL) == 255
    assert (StreamMode.ALL == 255) is False
    assert StreamMode.EVENTS < StreamMode.TOKENS


@pytest.mark.parametrize(
    "operation",
    [
        lambda: StreamMode.EVENTS | 2,
        lambda: StreamMode.EVENTS < 2,
        lambda: StreamMode(256),
        lambda: StreamMode(-1),
        lambda: StreamMode.EVENTS ^ StreamMode.TOKENS,
    ],
)
def test_stream_mode_type_errors(operation):
    with pytest.raises(TypeError):
        operation()


def test_node_names():
    assert (START_NODE, END_NODE) == ("__start__", "__end__")
