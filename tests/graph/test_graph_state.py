"""Reading and changing checkpointed state: get_state, get_state_history, update_state (as the
caller or as a given node) and fork."""

import pytest

import brindlax_engine as bx
from fixtures.graphs import END, START, FunctionNode, definition

MODE = bx.ChannelWrite.Mode
CHANNELS = {"log": {"reducer": "append", "default": []}, "note": None, "1": None}
# Two paths: a -> b, and x -> y, which only update_state(as_node="x") starts.
EDGES = [(START, "a"), ("a", "b"), ("b", END), ("x", "y"), ("y", END)]


@pytest.fixture
def engine():
    registry = bx.GraphRegistry()
    registry.register_type("say", lambda name, config, ctx: FunctionNode(name, lambda input: [bx.ChannelWrite("log", name)]))
    graph = definition({name: "say" for name in "abxy"}, EDGES, CHANNELS)
    return bx.GraphEngine.compile(graph, bx.NodeContext(), bx.InMemoryCheckpointStore(), registry)


@pytest.fixture
def paused(engine):
    """The engine, with thread "t" stopped after its first step ("a"), "b" pending."""
    engine.run(bx.RunConfig(thread_id="t", max_steps=1))
    return engine


def log_of(engine, thread_id="t"):
    return engine.get_state(thread_id)["channels"]["log"]["value"]


def test_get_state_shows_the_latest_checkpoints_channels(paused):
    assert paused.get_state("t") == {
        "channels": {"1": {"value": None, "version": 0}, "log": {"value": ["a"], "version": 1},
                     "note": {"value": None, "version": 0}},
        "global_version": 1,
    }
    assert paused.get_state("never ran") is None


def test_history_is_newest_first_and_limited(paused):
    history = paused.get_state_history("t")
    assert [(c.step, c.next_nodes, c.interrupt_phase) for c in history] == [
        (1, ["b"], bx.CheckpointPhase.Completed),
        (0, ["a"], bx.CheckpointPhase.Before),
    ]
    assert history[0].parent_id == history[1].id
    assert [c.id for c in paused.get_state_history("t", 1)] == [history[0].id]
    assert paused.get_state_history("t", 0) == [] and paused.get_state_history("other") == []


@pytest.mark.parametrize("limit, error, message", [
    (-1, ValueError, "^get_state_history: limit must be non-negative$"),
    (2**31, TypeError, "incompatible function arguments"),
    (1.0, TypeError, "incompatible function arguments"),
])
def test_history_limits_must_be_32_bit_and_not_negative(paused, limit, error, message):
    with pytest.raises(error, match=message):
        paused.get_state_history("t", limit)


def test_without_a_checkpoint_store_there_is_no_state():
    engine = bx.GraphEngine.compile(definition({}, [(START, END)], CHANNELS), bx.NodeContext(), registry=bx.GraphRegistry())
    assert engine.get_state("t") is None and engine.get_state_history("t") == []
    for call in (lambda: engine.update_state("t", {}), lambda: engine.fork("t", "u")):
        with pytest.raises(RuntimeError, match="needs a checkpoint store"):
            call()


# ---- update_state ----

def test_a_dict_goes_through_the_reducers_and_keeps_the_pending_work(paused):
    paused.update_state("t", {"log": "patched", "note": {"by": "ui"}, 1: "one"})
    latest = paused.get_state_history("t", 1)[0]
    assert (latest.interrupt_phase, latest.next_nodes, latest.metadata["source"]) == (
        bx.CheckpointPhase.Updated, ["b"], "update")
    assert latest.channel_values["1"] == "one"  # a key is written as str(key)
    assert paused.resume("t").output == {"log": ["a", "patched", "b"], "note": {"by": "ui"}, "1": "one"}


class Plain:
    """A write that is no ChannelWrite: channel and value, and no mode."""

    def __init__(self, channel, value):
        self.channel, self.value = channel, value


def test_a_list_of_writes_is_applied_in_order_with_each_mode(paused):
    writes = [bx.ChannelWrite("log", ["x1", "x2"]), Plain("log", "plain"), bx.ChannelWrite("log", ["over"], MODE.OVERWRITE),
              bx.ChannelWrite("log", "last")]
    paused.update_state("t", writes)
    assert log_of(paused) == ["over", "last"]
    paused.update_state("t", (Plain("log", "from a tuple"),))
    assert log_of(paused)[-1] == "from a tuple"


@pytest.mark.parametrize("empty", [{}, [], ()])
def test_nothing_to_write_still_saves_a_checkpoint(paused, empty):
    paused.update_state("t", empty)
    assert len(paused.get_state_history("t")) == 3
    assert log_of(paused) == ["a"]


def generator():
    yield bx.ChannelWrite("log", "x")


@pytest.mark.parametrize("writes, name", [
    ("messages", "str"), (bx.ChannelWrite("log", "x"), "ChannelWrite"), (generator(), "generator"), (None, "NoneType"),
    ({"log": 1}.items(), "dict_items"),
])
def test_other_shapes_of_writes_are_refused(paused, writes, name):
    with pytest.raises(TypeError) as raised:
        paused.update_state("t", writes)
    assert str(raised.value) == (
        "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got " + name)


BAD_ITEMS = {
    "a dict item": ({"channel": "log", "value": 1}, TypeError,
                    "^update_state: list items must be ChannelWrite \\(or expose .channel / .value attributes\\); got dict$"),
    "a mode of None": (type("NoMode", (Plain,), {"mode": None})("log", 1), TypeError, "incompatible function arguments"),
    "a mode of another type": (type("IntMode", (Plain,), {"mode": 1})("log", 1), RuntimeError,
                               "^Unable to cast Python instance of type <class 'int'>: mode is int; it must be a "
                               "ChannelWrite.Mode$"),
    "a channel that is no string": (Plain(7, 1), RuntimeError,
                                    "^Unable to cast Python instance of type <class 'int'>: channel is int; it must be "
                                    "str$"),
}


@pytest.mark.parametrize("item, error, message", BAD_ITEMS.values(), ids=BAD_ITEMS.keys())
def test_one_bad_item_applies_nothing(paused, item, error, message):
    with pytest.raises(error, match=message):
        paused.update_state("t", [bx.ChannelWrite("log", "first"), item])
    assert len(paused.get_state_history("t")) == 2
    assert log_of(paused) == ["a"]


def test_an_undeclared_channel_is_refused(paused):
    with pytest.raises(ValueError, match="^update_state: the graph has no channel 'nowhere'$"):
        paused.update_state("t", {"nowhere": 1})


def test_writes_as_a_node_continue_along_that_nodes_edges(paused):
    paused.update_state("t", [bx.ChannelWrite("log", "as x")], as_node="x")
    latest = paused.get_state_history("t", 1)[0]
    assert (latest.next_nodes, latest.current_node) == (["y"], "x")
    done = paused.resume("t")
    assert (done.output["log"], done.execution_trace) == (["a", "as x", "y"], ["y"])


def test_writes_as_the_start_restart_from_the_entry_edges(paused):
    paused.update_state("t", {}, as_node=START)
    assert paused.resume("t").execution_trace == ["a", "b"]


def test_a_thread_without_checkpoints_starts_from_the_initial_state(engine):
    engine.update_state("fresh", {"note": "seeded"})
    assert engine.get_state("fresh")["channels"]["note"]["value"] == "seeded"


# ---- fork ----

def test_a_fork_copies_a_checkpoint_with_its_pending_work_into_a_new_thread(paused):
    source = paused.get_state_history("t", 1)[0]
    forked_id = paused.fork("t", "u")
    forked = paused.get_state_history("u")
    assert [c.id for c in forked] == [forked_id]
    assert forked[0].next_nodes == ["b"]
    assert forked[0].metadata["forked_from"] == {"thread_id": "t", "checkpoint_id": source.id}

    paused.update_state("u", {"note": "only u"})
    assert paused.resume("u").output["note"] == "only u"
    assert paused.resume("t").output["note"] is None


def test_a_fork_can_start_from_an_older_checkpoint(paused):
    first = paused.get_state_history("t")[-1]
    paused.fork("t", "again", first.id)
    assert paused.resume("again").execution_trace == ["a", "b"]


@pytest.mark.parametrize("arguments, message", [
    (("t", "t"), "^fork: the new thread id must be set and differ from the source's$"),
    (("nobody", "u"), "^fork: thread 'nobody' has no checkpoint$"),
    (("t", "u", "no-such-id"), "^fork: thread 't' has no checkpoint 'no-such-id'$"),
])
def test_a_fork_needs_a_source_checkpoint_and_a_new_thread(paused, arguments, message):
    with pytest.raises(ValueError, match=message):
        paused.fork(*arguments)


def test_a_fork_refuses_a_thread_that_has_checkpoints(paused):
    paused.run(bx.RunConfig(thread_id="busy", max_steps=1))
    with pytest.raises(ValueError, match="^fork: thread 'busy' already has checkpoints$"):
        paused.fork("t", "busy")
