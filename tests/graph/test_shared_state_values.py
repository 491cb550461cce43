"""Channel values are shared, not copied: a node reads the elements of an array channel as
read-only Python values converted once, and nothing it does to what it read reaches the
engine's state, the next node, or the checkpoints."""

import copy
import json
import pickle
import sqlite3
import uuid

import pytest

import brindlax_engine as bx
from fixtures.graphs import END, START, chain, definition, registry_of
from fixtures.python_tools import Tool


def new_thread(name):
    """A thread id of its own: the PostgreSQL store shares its database with every test and run."""
    return f"{name}-{uuid.uuid4().hex}"


CHANNELS = {"messages": {"reducer": "append", "default": []}, "note": None}


def history(size):
    """`size` messages; every third asks for a tool, with nested arguments and a list, and the next
    answers it, so that a new turn may follow."""
    messages = []
    for i in range(size):
        if i % 3 == 1:
            messages.append(
                {
                    "role": "assistant",
                    "content": "",
                    "meta": {"tags": ["a", "b"], "deep": {"n": i}},
                    "tool_calls": [{"id": f"c{i}", "name": "lookup", "arguments": '{"q": 1}'}],
                }
            )
        elif i % 3 == 2:
            messages.append({"role": "tool", "tool_call_id": f"c{i - 1}", "tool_name": "lookup",
                             "content": f"message {i}", "meta": {"tags": [], "deep": {"n": i}}})
        else:
            messages.append({"role": "user", "content": f"message {i}", "meta": {"tags": [], "deep": {"n": i}}})
    return messages


def last_assistant(messages):
    return next(m for m in reversed(messages) if m["role"] == "assistant")


# What a node may try on what it read: (name, change, raises). Changing the list it was handed is
# its own business; changing an element, at any depth, raises TypeError.
CHANGES = [
    ("append to the list", lambda m: m.append({"role": "user", "content": "sneaked in"}), False),
    ("clear the list", lambda m: m.clear(), False),
    ("replace a message in the list", lambda m: m.__setitem__(0, {"role": "user", "content": "x"}), False),
    ("set a field", lambda m: m[0].__setitem__("content", "changed"), True),
    ("delete a field", lambda m: m[0].__delitem__("role"), True),
    ("update a message", lambda m: m[0].update(content="changed"), True),
    ("set a field's default", lambda m: m[0].setdefault("extra", 1), True),
    ("pop a field", lambda m: m[0].pop("content"), True),
    ("merge into a message", lambda m: m[0].__ior__({"content": "changed"}), True),
    ("change a nested dict", lambda m: m[0]["meta"]["deep"].__setitem__("n", -1), True),
    ("append to a nested list", lambda m: m[0]["meta"]["tags"].append("z"), True),
    ("extend a nested list", lambda m: m[0]["meta"]["tags"].__iadd__(["z"]), True),
    ("change a tool call", lambda m: last_assistant(m)["tool_calls"][0].__setitem__("name", "other"), True),
    ("drop a tool call", lambda m: last_assistant(m)["tool_calls"].pop(), True),
    ("sort a nested list", lambda m: last_assistant(m)["meta"]["tags"].sort(reverse=True), True),
]


@pytest.mark.parametrize("size", [4, 1000])
@pytest.mark.parametrize("name, change, raises", CHANGES, ids=[c[0] for c in CHANGES])
def test_changing_what_a_node_read_changes_nothing_in_the_state(size, name, change, raises):
    outcome, seen_next = {}, []

    def meddle(input):
        messages = input.state.get("messages")
        try:
            change(messages)
            outcome["raised"] = None
        except TypeError as error:
            outcome["raised"] = str(error)
        return [bx.ChannelWrite("note", "meddled")]

    def look(input):
        seen_next.append(input.state.get("messages"))
        return []

    engine = bx.GraphEngine.compile(
        definition(
            {"meddle": "meddle", "look": "look"}, [(START, "meddle"), ("meddle", "look"), ("look", END)], CHANNELS
        ),
        bx.NodeContext(),
        bx.InMemoryCheckpointStore(),
        registry_of(meddle=meddle, look=look),
    )
    original = history(size)

    result = engine.run(bx.RunConfig(thread_id="t", input={"messages": original}))

    assert (outcome["raised"] is not None) == raises
    if raises:
        assert "cannot be changed" in outcome["raised"]
    assert seen_next == [original]
    assert result.output["messages"] == original
    assert engine.get_state("t")["channels"]["messages"]["value"] == original
    assert all(c.channel_values["messages"] == original for c in engine.get_state_history("t"))


@pytest.mark.parametrize("size", [0, 1, 31, 32, 33, 100])
def test_a_read_is_a_whole_list_the_node_may_grow(size):
    """Around the engine's chunks of 32 elements: the list holds every message in order, and
    growing, shrinking and sorting it works as on any list."""
    seen = []

    def read(input):
        messages = input.state.get("messages")
        seen.append(list(messages))
        messages.extend([{"role": "user", "content": "more"}] * 40)
        messages.insert(0, {"role": "user", "content": "first"})
        del messages[1:3]
        messages.sort(key=lambda m: m["content"])
        seen.append(messages)
        return []

    engine = bx.GraphEngine.compile(
        definition({"n": "read"}, [(START, "n"), ("n", END)], CHANNELS),
        bx.NodeContext(),
        registry=registry_of(read=read),
    )
    original = history(size)
    engine.run(bx.RunConfig(input={"messages": original}))

    grown = [{"role": "user", "content": "first"}, *original, *[{"role": "user", "content": "more"}] * 40]
    del grown[1:3]
    assert seen == [original, sorted(grown, key=lambda m: m["content"])]


def test_reads_hand_out_new_lists_of_the_same_elements_across_steps():
    reads = []

    def read(input):
        reads.append(input.state.get("messages"))
        reads.append(input.state.get("messages"))
        return [bx.ChannelWrite("messages", {"role": "assistant", "content": f"step {len(reads)}"})]

    nodes = {"first": "read", "second": "read"}
    engine = bx.GraphEngine.compile(
        definition(nodes, [(START, "first"), ("first", "second"), ("second", END)], CHANNELS),
        bx.NodeContext(),
        registry=registry_of(read=read),
    )
    engine.run(bx.RunConfig(input={"messages": history(40)}))

    first, again, second, _ = reads
    assert first is not again and first == again
    assert all(a is b for a, b in zip(first, again))
    # The next step's state holds the same 40 messages and one more; only that one is new.
    assert len(second) == 41 and all(a is b for a, b in zip(first, second))


def test_nodes_on_a_worker_pool_read_the_same_elements_into_lists_of_their_own():
    reads = []

    def read(input):
        for _ in range(20):
            reads.append(input.state.get("messages"))
        reads[-1].append({"role": "user", "content": "mine"})
        return []

    readers = [f"r{i}" for i in range(4)]
    engine = bx.GraphEngine.compile(
        definition(
            dict.fromkeys(readers, "read"), [(START, r) for r in readers] + [(r, END) for r in readers], CHANNELS
        ),
        bx.NodeContext(),
        registry=registry_of(read=read),
    )
    engine.set_worker_count(4)
    original = history(100)
    engine.run(bx.RunConfig(input={"messages": original}))

    assert len(reads) == 80 and len({id(r) for r in reads}) == 80
    assert all(r == original or r == [*original, {"role": "user", "content": "mine"}] for r in reads)
    assert all(all(a is b for a, b in zip(reads[0], r)) for r in reads)


# Ways back to a plain, changeable value, and uses that must treat an element as the dict it is.
PLAIN_USES = [
    ("deepcopy", lambda m: copy.deepcopy(m)),
    ("copy", lambda m: copy.copy(m)),
    ("dict()", lambda m: dict(m)),
    ("the copy method", lambda m: m.copy()),
    ("pickle", lambda m: pickle.loads(pickle.dumps(m))),
]


@pytest.mark.parametrize("name, plain", PLAIN_USES, ids=[u[0] for u in PLAIN_USES])
def test_a_copy_of_a_read_element_is_plain_and_changeable(name, plain):
    copies = []
    engine = bx.GraphEngine.compile(
        definition({"n": "copy"}, [(START, "n"), ("n", END)], CHANNELS),
        bx.NodeContext(),
        registry=registry_of(copy=lambda input: copies.append(plain(input.state.get("messages")[1])) or []),
    )
    engine.run(bx.RunConfig(input={"messages": history(3)}))

    duplicate = copies[0]
    assert type(duplicate) is dict and duplicate == history(3)[1]
    duplicate["content"] = "mine"
    if name in ("deepcopy", "pickle"):  # all the way down
        assert type(duplicate["meta"]["tags"]) is list
        duplicate["meta"]["tags"].append("mine")
        duplicate["tool_calls"][0]["name"] = "mine"


def test_a_read_element_serializes_and_can_be_written_back():
    def echo(input):
        message = input.state.get("messages")[-1]
        assert isinstance(message, dict) and isinstance(message["meta"]["tags"], list)
        assert json.loads(json.dumps(message)) == message
        return [bx.ChannelWrite("messages", message), bx.ChannelWrite("note", message["meta"])]

    engine = bx.GraphEngine.compile(
        definition({"echo": "echo"}, [(START, "echo"), ("echo", END)], CHANNELS),
        bx.NodeContext(),
        registry=registry_of(echo=echo),
    )
    original = history(2)
    output = engine.run(bx.RunConfig(input={"messages": original})).output
    assert output["messages"] == original + [original[-1]] and output["note"] == original[-1]["meta"]
    output["note"]["tags"].append("the caller's own")  # results stay plain values


def test_other_channel_values_are_fresh_and_changeable():
    reads = []

    def read(input):
        note = input.state.get("note")
        note["seen"] = True
        reads.append(note)
        return []

    engine = bx.GraphEngine.compile(
        definition({"a": "read", "b": "read"}, [(START, "a"), ("a", "b"), ("b", END)], CHANNELS),
        bx.NodeContext(),
        registry=registry_of(read=read),
    )
    result = engine.run(bx.RunConfig(input={"note": {"kept": 1}}))
    assert reads == [{"kept": 1, "seen": True}] * 2 and reads[0] is not reads[1]
    assert result.output["note"] == {"kept": 1}


def appending_engine(store, message):
    """One node that appends `message` to the history; its run continues the thread."""
    nodes = {"append": "append"}
    return bx.GraphEngine.compile(
        definition(nodes, [(START, "append"), ("append", END)], CHANNELS),
        bx.NodeContext(),
        store,
        registry_of(append=lambda input: [bx.ChannelWrite("messages", message)]),
    )


def test_a_long_history_grows_through_each_store_one_step_after_another(engine_store):
    thread = new_thread("long")
    engine = appending_engine(engine_store, {"role": "user", "content": "again"})
    expected = history(70)
    engine.run(bx.RunConfig(thread_id=thread, input={"messages": expected}))
    expected.append({"role": "user", "content": "again"})
    for _ in range(40):  # across the chunks the engine keeps an array in
        engine.run(bx.RunConfig(thread_id=thread, resume_if_exists=True))
        expected.append({"role": "user", "content": "again"})
    assert engine.get_state(thread)["channels"]["messages"]["value"] == expected
    history_of_values = [c.channel_values["messages"] for c in engine.get_state_history(thread, 3)]
    assert history_of_values == [expected, expected[:-1], expected[:-1]]  # the last run's end and start


def test_a_step_that_appends_a_nan_to_a_long_history_is_refused_by_each_store(engine_store):
    thread = new_thread("t")
    engine = appending_engine(engine_store, {"role": "tool", "content": "", "meta": {"score": [float("nan")]}})
    engine.update_state(thread, {"messages": history(100)})
    with pytest.raises(ValueError, match="Checkpoint.channel_values holds a NaN or infinite number"):
        engine.run(bx.RunConfig(thread_id=thread, resume_if_exists=True))
    assert engine.get_state(thread)["channels"]["messages"]["value"] == history(100)


# A note whose members are given out of order, one name twice (by str(key)), nested.
GIVEN_NOTE = {"z": [1.5, None, True], "a": {"y": "why", "b": [{"d": 1, "c": 2}]}, 7: "int key", "7": "str key"}
GIVEN_CHANNELS = {"log": {"reducer": "append", "default": []}, "note": None}
READ_NOTE = {"7": "str key", "a": {"b": [{"c": 2, "d": 1}], "y": "why"}, "z": [1.5, None, True]}


def test_a_given_input_reads_back_the_same_on_every_path(engine_store):
    """A run's input is kept as given until engine code reads it as JSON: every way back out of
    the engine finds the same values, in the same order of members, as a run given JSON."""
    given_thread = new_thread("given")
    reads, sent = [], []
    child = definition({"inner": "record"}, [(START, "inner"), ("inner", END)], GIVEN_CHANNELS)
    nodes = {"outer": "record", "sub": {"type": "subgraph", "config": {"graph": child}}, "fan": "fan", "worker": "sent"}
    edges = [(START, "outer"), ("outer", "sub"), ("sub", "fan"), ("fan", END), ("worker", END)]
    engine = bx.GraphEngine.compile(
        definition(nodes, edges, GIVEN_CHANNELS),
        bx.NodeContext(),
        engine_store,
        registry_of(
            record=lambda input: reads.append((input.state.get("log"), input.state.get("note"))) or [],
            fan=lambda input: [bx.Send("worker", {"note": input.state.get("note")})],
            sent=lambda input: sent.append(input.state.get("note")) or [],
        ),
    )
    original = history(70)
    events = []

    result = engine.run_stream(
        bx.RunConfig(thread_id=given_thread, input={"log": original, "note": GIVEN_NOTE}), events.append
    )

    assert reads == [(original, READ_NOTE)] * 2 and sent == [READ_NOTE]
    assert list(reads[0][1]) == list(READ_NOTE) and list(reads[0][1]["a"]) == ["b", "y"]
    assert result.output == {"log": original, "note": READ_NOTE}
    assert list(result.output["note"]) == list(READ_NOTE)
    channels = engine.get_state(given_thread)["channels"]
    assert channels["log"]["value"] == original and channels["note"]["value"] == READ_NOTE
    assert all(c.channel_values == {"log": original, "note": READ_NOTE} for c in engine.get_state_history(given_thread))
    assert [e.data["values"] for e in events if "values" in e.data][0] == {"log": original, "note": READ_NOTE}
    written = next(e.data for e in events if e.data.get("channel") == "log")
    assert written["value"] == original


def test_an_update_of_a_given_history_checkpoints_it_as_written(engine_store):
    """A ChannelWrite carries JSON; update_state given a dict and a run's input keep the values as
    given: a thread holding any of them holds the same, and later writes grow it the same way."""
    threads = {how: new_thread(how) for how in ("written", "updated", "given")}
    engine = appending_engine(engine_store, {"role": "user", "content": "again"})
    original = history(40)
    engine.update_state(threads["written"], [bx.ChannelWrite("messages", original)])
    engine.update_state(threads["updated"], {"messages": original})
    for how in ("written", "updated"):
        engine.run(bx.RunConfig(thread_id=threads[how], resume_if_exists=True))
    engine.run(bx.RunConfig(thread_id=threads["given"], input={"messages": original}))
    for thread in threads.values():
        assert engine.get_state(thread)["channels"]["messages"]["value"] == original + [
            {"role": "user", "content": "again"}
        ]


def test_changing_the_input_after_the_run_started_or_the_output_changes_nothing():
    given = history(40)
    config = bx.RunConfig(input={"messages": given, "note": {"kept": [1]}})
    seen = []

    def meddle(input):
        given[0]["content"] = "changed by the caller"
        given.append({"role": "user", "content": "late"})
        seen.append(input.state.get("messages"))
        return []

    engine = bx.GraphEngine.compile(
        definition({"n": "meddle", "m": "look"}, chain("n", "m"), CHANNELS),
        bx.NodeContext(),
        registry=registry_of(meddle=meddle, look=lambda input: seen.append(input.state.get("messages")) or []),
    )
    result = engine.run(config)
    assert seen == [history(40)] * 2
    output = result.output
    output["messages"][0]["content"] = "changed by the reader"
    output["messages"].append({"role": "user", "content": "mine"})
    output["note"]["kept"].append(2)
    assert result.output == {"messages": history(40), "note": {"kept": [1]}}
    assert config.input == {"messages": history(40), "note": {"kept": [1]}}


def test_engine_threads_read_a_given_history_at_once():
    """Parallel built-in tool dispatchers on a worker pool each read the given last message, whose
    JSON is then built once, by whichever thread asks first."""
    lookup = Tool("lookup")
    dispatchers = [f"tools{i}" for i in range(8)]
    context = bx.NodeContext()
    context._pytools = [lookup]
    engine = bx.GraphEngine.compile(
        definition(
            dict.fromkeys(dispatchers, "tool_dispatch"),
            [(START, d) for d in dispatchers] + [(d, END) for d in dispatchers],
            CHANNELS,
        ),
        context,
    )
    engine.set_worker_count(8)
    for round in range(20):
        call = {"id": f"c{round}", "name": "lookup", "arguments": '{"q": "x"}'}
        given = [*history(33), {"role": "assistant", "content": "", "tool_calls": [call]}]
        output = engine.run(bx.RunConfig(input={"messages": given})).output
        answers = output["messages"][len(given) :]
        assert [a["tool_call_id"] for a in answers] == [f"c{round}"] * 8
    assert len(lookup.calls) == 8 * 20


@pytest.mark.parametrize("where", ["in a message", "in another channel"])
def test_a_nan_given_as_input_is_refused_by_each_store(engine_store, where):
    thread = new_thread("t")
    engine = appending_engine(engine_store, {"role": "user", "content": "again"})
    given = {"messages": history(100)}
    if where == "in a message":
        given["messages"][50]["meta"]["deep"]["n"] = float("inf")
    else:
        given["note"] = {"score": [float("nan")]}
    with pytest.raises(ValueError, match="Checkpoint.channel_values holds a NaN or infinite number"):
        engine.run(bx.RunConfig(thread_id=thread, input=given))


# A NaN or an infinity that a later key of the same name replaces: (where, put it into the given
# input, read what was kept from the thread's channels, what that is).
REPLACED_NON_FINITE = [
    (
        "in a message",
        lambda given: given["messages"][50].update(meta={1: float("nan"), "1": 0}),
        lambda channels: channels["messages"]["value"][50]["meta"],
        {"1": 0},
    ),
    (
        "in another channel",
        lambda given: given.update(note={"score": {1: float("-inf"), "1": 0}}),
        lambda channels: channels["note"]["value"],
        {"score": {"1": 0}},
    ),
]


@pytest.mark.parametrize("where, put, read, kept", REPLACED_NON_FINITE, ids=[r[0] for r in REPLACED_NON_FINITE])
def test_a_nan_a_later_key_replaced_does_not_stop_any_store(engine_store, where, put, read, kept):
    """{1: nan, "1": 0} converts to {"1": 0}, which every store keeps."""
    given = {"messages": history(100)}
    put(given)
    thread = new_thread("t")
    engine = appending_engine(engine_store, {"role": "user", "content": "again"})
    engine.run(bx.RunConfig(thread_id=thread, input=given))
    assert read(engine.get_state(thread)["channels"]) == kept


@pytest.mark.parametrize("size", [3, 70])
def test_an_output_read_after_a_node_read_is_plain_and_changes_nothing(size):
    """The output reuses what a node's read converted, and is still the caller's own to change."""
    reads = []
    engine = bx.GraphEngine.compile(
        definition({"n": "read"}, chain("n"), CHANNELS),
        bx.NodeContext(),
        registry=registry_of(read=lambda input: reads.append(input.state.get("messages")) or []),
    )
    result = engine.run(bx.RunConfig(input={"messages": history(size)}))

    first = result.output["messages"]
    assert first == reads[0] == history(size)
    assert all(type(m) is dict and type(m["meta"]) is dict and type(m["meta"]["tags"]) is list for m in first)
    first[0]["content"] = "mine"
    first[0]["meta"]["deep"]["n"] = -1
    first[1]["meta"]["tags"].append("mine")
    first[1]["tool_calls"][0]["name"] = "mine"
    again = result.output["messages"]
    assert again == reads[0] == history(size)
    assert again[0] is not first[0] and again[1]["tool_calls"] is not first[1]["tool_calls"]


def test_a_given_input_is_stored_as_the_same_text_as_json(sqlite_path):
    """Stores keep values by the digest of their canonical text: an update writing the same values
    as JSON (ChannelWrites) finds every value and segment a run given them as input stored already,
    and so does an update given them as a dict."""
    engine = appending_engine(bx.SqliteCheckpointStore(sqlite_path), {"role": "user", "content": "again"})
    given = {
        "messages": [*history(70), {"role": "user", "content": "h\u00e9 \u2603", "n": [1e100, -0.5, 2**62]}],
        "note": GIVEN_NOTE,
    }
    engine.run(bx.RunConfig(thread_id="given", input=given))

    def stored():
        with sqlite3.connect(sqlite_path) as db:
            return {
                row
                for table in ("brindlax_blobs", "brindlax_segments")
                for row in db.execute(f"SELECT hash, value FROM {table}")
            }

    before = stored()
    engine.update_state("json", [bx.ChannelWrite(channel, value) for channel, value in given.items()])
    engine.update_state("dict", given)
    assert stored() == before
