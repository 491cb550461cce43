"""Reading a thread's state: get_state and the channel values of its checkpoints give back the
values as they were written, whichever way they were written and in whichever store, with the
same types and order of members, as new objects at every read."""

import json
import math
import uuid

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import DictCheckpointStore, RebuildingCheckpointStore
from fixtures.graphs import END, START, definition, registry_of

CHANNELS = {"messages": {"reducer": "append", "default": []}, "note": None, "count": {"default": 0}}


def conversation(size):
    """`size` messages of several shapes, then a few elements that are not messages."""
    messages = []
    for i in range(size):
        if i % 2:
            call = {"id": f"c{i}", "name": "lookup", "arguments": '{"q": 1}'}
            messages.append({"role": "assistant", "content": "", "tool_calls": [call], "score": i / 7})
        else:
            messages.append({"role": "user", "content": f"question {i}: h\u00e9 \u2603", "meta": {"z": i, "a": (i, -i)}})
    return [*messages, "a bare string", 2**63, -(2**63), None, True, [], {}]


MESSAGES = conversation(70)  # past two full chunks of the engine's arrays
# Members out of order, one name twice (by str(key)), an int beyond 64 bits, an object without JSON.
NOTE = {"z": [1.5, None, False, 2**64], "a": {"y": "why", "b": ({"d": 1, "c": -2},)}, 7: "int key", "7": "str key",
        "obj": uuid.UUID(int=1), "empty": ""}  # fmt: skip
GIVEN = {"messages": MESSAGES, "note": NOTE}


def as_read(value):
    """`value` as the engine gives it back: members named by str(key) in name order (the last of
    equal names kept), tuples as lists, ints beyond 64 bits as floats, other objects as str()."""
    if value is None or isinstance(value, (bool, float, str)):
        return value
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**63 else float(value)
    if isinstance(value, dict):
        members = {str(key): as_read(member) for key, member in value.items()}
        return dict(sorted(members.items(), key=lambda member: member[0].encode()))
    if isinstance(value, (list, tuple)):
        return [as_read(item) for item in value]
    return str(value)


def exactly(value):
    """`value` with the type of everything in it and the order of each dict's members, so that ==
    compares those too (and a NaN equals a NaN)."""
    if isinstance(value, dict):
        return dict, type(value), [(type(key), key, exactly(member)) for key, member in value.items()]
    if isinstance(value, list):
        return list, type(value), [exactly(item) for item in value]
    if isinstance(value, float):
        return float, repr(value)
    return type(value), value


def containers(value):
    """Every dict and list in `value`, itself included."""
    found = []
    if isinstance(value, (dict, list)):
        found.append(value)
        for item in value.values() if isinstance(value, dict) else value:
            found += containers(item)
    return found


def new_thread(name):
    """A thread id of its own: the PostgreSQL store shares its database with every test and run."""
    return f"{name}-{uuid.uuid4().hex}"


def ask(input):
    """Interrupts until it is resumed with a value, which it writes to the note."""
    if input.ctx.resume_value is None:
        raise bx.NodeInterrupt("needs a note", None)
    return [bx.ChannelWrite("note", input.ctx.resume_value)]


def engine_of(store, node):
    """A graph of one node, "n", that runs `node`."""
    return bx.GraphEngine.compile(
        definition({"n": "node"}, [(START, "n"), ("n", END)], CHANNELS), bx.NodeContext(), store, registry_of(node=node)
    )


def read_everything(input):
    """Reads each channel, as a node does, and writes nothing."""
    for name in CHANNELS:
        input.state.get(name)
    return []


def resumed(engine, thread):
    assert engine.run(bx.RunConfig(thread_id=thread, input={"messages": MESSAGES})).interrupted
    engine.resume(thread, NOTE)


# The user turn a resume with the note adds to the conversation.
RESUMED = {"content": json.dumps(as_read(NOTE), separators=(",", ":")), "role": "user"}

# How the values got into the thread: (name, the node of the graph, what puts them there, the
# messages the engine added after the given ones).
WAYS = [
    (
        "given as input",
        lambda input: [],
        lambda engine, thread: engine.run(bx.RunConfig(thread_id=thread, input=GIVEN)),
        [],
    ),
    (
        "written by a node",
        lambda input: [bx.ChannelWrite(name, value) for name, value in GIVEN.items()],
        lambda engine, thread: engine.run(bx.RunConfig(thread_id=thread)),
        [],
    ),
    (
        "given, then read by a node",
        read_everything,
        lambda engine, thread: engine.run(bx.RunConfig(thread_id=thread, input=GIVEN)),
        [],
    ),
    ("updated with a dict", lambda input: [], lambda engine, thread: engine.update_state(thread, GIVEN), []),
    (
        "updated with writes",
        lambda input: [],
        lambda engine, thread: engine.update_state(thread, [bx.ChannelWrite(n, v) for n, v in GIVEN.items()]),
        [],
    ),
    ("given, interrupted, resumed with the note", ask, resumed, [RESUMED]),
]


@pytest.mark.parametrize("way, node, put, added", WAYS, ids=[w[0] for w in WAYS])
def test_state_reads_give_back_what_was_written_as_new_objects(any_store, way, node, put, added):
    engine = engine_of(any_store, node)
    thread = new_thread("state")
    put(engine, thread)
    values = {"count": 0, "messages": as_read(MESSAGES) + added, "note": as_read(NOTE)}
    latest = engine.get_state_history(thread, 1)[0]
    versions = {name: latest.channel_versions.get(name, 0) for name in values}
    expected = {
        "channels": {name: {"value": value, "version": versions[name]} for name, value in values.items()},
        "global_version": sum(versions.values()),
    }

    first, again = engine.get_state(thread), engine.get_state(thread)
    assert exactly(first) == exactly(again) == exactly(expected)
    read, read_again = latest.channel_values, latest.channel_values
    assert exactly(read) == exactly(read_again) == exactly(values)

    # Each read is made of containers of its own, which the reader may change.
    for one, other in ((first, again), (read, read_again)):
        assert not {id(c) for c in containers(one)} & {id(c) for c in containers(other)}
    for container in containers(first) + containers(read):
        container.clear()
    assert exactly(engine.get_state(thread)) == exactly(expected)
    assert exactly(latest.channel_values) == exactly(engine.get_state_history(thread, 1)[0].channel_values)
    assert exactly(latest.channel_values) == exactly(values)


def test_a_node_serializing_its_state_reads_it_as_get_state_does():
    seen = {}

    def node(input):
        state = input.state
        seen.update(first=state.serialize(), again=state.serialize(), total=state.global_version(),
                    versions={name: state.channel_version(name) for name in CHANNELS})
        return []

    engine_of(None, node).run(bx.RunConfig(input=GIVEN))
    values = {"count": 0, "messages": as_read(MESSAGES), "note": as_read(NOTE)}
    expected = {
        "channels": {name: {"value": value, "version": seen["versions"][name]} for name, value in values.items()},
        "global_version": seen["total"],
    }
    assert exactly(seen["first"]) == exactly(seen["again"]) == exactly(expected)
    assert not {id(c) for c in containers(seen["first"])} & {id(c) for c in containers(seen["again"])}


@pytest.mark.parametrize("store", [DictCheckpointStore, RebuildingCheckpointStore])
def test_a_nan_or_an_infinity_reads_back_from_a_store_that_keeps_it(store):
    """The engine's stores refuse them (JSON text has none); a store written in Python may keep them."""
    engine = engine_of(store(), lambda input: [bx.ChannelWrite("messages", {"score": -math.inf})])
    given = {"messages": [{"score": math.nan}, math.inf], "note": {"n": [math.nan]}}
    engine.run(bx.RunConfig(thread_id="t", input=given))
    values = {"count": 0, "messages": [{"score": math.nan}, math.inf, {"score": -math.inf}], "note": {"n": [math.nan]}}
    channels = engine.get_state("t")["channels"]
    assert exactly({name: channel["value"] for name, channel in channels.items()}) == exactly(values)
    assert exactly(engine.get_state_history("t", 1)[0].channel_values) == exactly(values)


def test_a_thread_without_checkpoints_has_no_state(any_store):
    engine = engine_of(any_store, lambda input: [])
    thread = new_thread("never")
    assert engine.get_state(thread) is None and engine.get_state_history(thread) == []
