"""Runs and resumes that name their request (RunConfig.request_id, resume's request_id): a request
sent again stores nothing a second time and goes on with its turn, whatever its first attempt ended
with; sent again after a later turn of its thread, it returns its own turn's outcome; in every
store."""

import asyncio
import sqlite3
import subprocess

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import psql
from fixtures.concurrent_writers import open_store
from fixtures.graphs import FunctionNode, chain, definition, unique


class Replier:
    """The "reply" node: answers the last message; fails once when told to, and asks for an
    approval before it answers a message that starts with "ship"."""

    def __init__(self, fail_once):
        self.fail_once = fail_once
        self.runs = 0

    def __call__(self, input):
        self.runs += 1
        if self.fail_once:
            self.fail_once = False
            raise RuntimeError("the model failed")
        last = input.state.get("messages")[-1]["content"]
        if last.startswith("ship") and input.ctx.resume_value is None:
            raise bx.NodeInterrupt("needs approval", {"question": last})
        return [bx.ChannelWrite("messages", [{"role": "assistant", "content": f"re: {last}"}])]


def replying_engine(store, replier):
    registry = bx.GraphRegistry()
    registry.register_type("reply", lambda name, config, ctx: FunctionNode(name, replier))
    graph = definition({"reply": "reply"}, chain("reply"), {"messages": {"reducer": "append", "default": []}})
    return bx.GraphEngine.compile(graph, bx.NodeContext(), store, registry)


def send(engine, thread, text, request_id):
    message = {"role": "user", "content": text}
    return engine.run(bx.RunConfig(thread_id=thread, input={"messages": [message]}, resume_if_exists=True,
                                   request_id=request_id))


def conversation(engine, thread):
    return [message["content"] for message in engine.get_state(thread)["channels"]["messages"]["value"]]


# How the first attempt ends: (its message, whether its step fails), and for the attempt sent
# again: its status, the steps it runs (each saving one checkpoint), the thread's conversation.
FIRST_ATTEMPTS = {
    "it was answered": (("hello", False), (bx.RunStatus.Completed, 0, ["hello", "re: hello"])),
    "its step failed": (("hello", True), (bx.RunStatus.Completed, 1, ["hello", "re: hello"])),
    "it waits for an approval": (("ship it", False), (bx.RunStatus.Interrupted, 1, ["ship it"])),
}


def first_attempt(store, text, fails):
    """The engine, its replier and the thread after request "r-1" sent with `text` once, its step
    failing when `fails`."""
    replier = Replier(fails)
    engine = replying_engine(store, replier)
    thread = unique("retried")
    try:
        send(engine, thread, text, "r-1")
    except RuntimeError as failed:
        assert fails, failed
    return engine, replier, thread


@pytest.mark.parametrize("case", FIRST_ATTEMPTS)
def test_a_request_sent_again_goes_on_with_its_turn(case, store):
    (text, fails), (status, steps, messages) = FIRST_ATTEMPTS[case]
    engine, replier, thread = first_attempt(store, text, fails)
    saved, runs = len(engine.get_state_history(thread)), replier.runs

    again = send(engine, thread, text, "r-1")
    assert again.status == status
    assert (replier.runs - runs, len(engine.get_state_history(thread)) - saved) == (steps, steps)
    assert conversation(engine, thread) == messages
    assert again.output["messages"][-1]["content"] == messages[-1]
    # Every checkpoint of the turn names its request, from the one that saved its input on.
    assert {checkpoint.metadata["request_id"] for checkpoint in engine.get_state_history(thread)} == {"r-1"}


def test_another_request_or_none_is_a_new_turn(store):
    engine = replying_engine(store, Replier(False))
    thread = unique("requests")
    send(engine, thread, "hello", "r-1")
    send(engine, thread, "hello", "r-2")  # the same words, another request
    send(engine, thread, "hello", "r-2")
    send(engine, thread, "hello", "")  # no request id: nothing to look for
    assert conversation(engine, thread) == ["hello", "re: hello"] * 3
    assert "request_id" not in engine.get_state_history(thread, 1)[0].metadata


def history_ids(engine, thread):
    return [checkpoint.id for checkpoint in engine.get_state_history(thread)]


# How the request's first attempt ended: (its message, whether its step fails); and what the
# request sent again after a later turn returns: its status and messages, those of its own turn.
OVERTAKEN = {
    "it was answered": (("hello", False), (bx.RunStatus.Completed, ["hello", "re: hello"])),
    "it waits for an approval": (("ship it", False), (bx.RunStatus.Interrupted, ["ship it"])),
    "its step failed": (("hello", True), (bx.RunStatus.Completed, ["hello"])),
}


@pytest.mark.parametrize("case", OVERTAKEN)
def test_a_request_sent_again_after_a_later_turn_stores_nothing_and_returns_its_own_turn(case, request_store):
    (text, fails), (status, messages) = OVERTAKEN[case]
    engine, replier, thread = first_attempt(request_store, text, fails)
    own_turn = engine.get_state_history(thread, 1)[0].id
    send(engine, thread, "next", "r-2")  # the user's next message got in first
    history, runs = history_ids(engine, thread), replier.runs

    again = send(engine, thread, text, "r-1")
    assert (history_ids(engine, thread), replier.runs) == (history, runs)
    assert (again.status, again.checkpoint_id, again.execution_trace) == (status, own_turn, [])
    assert [message["content"] for message in again.output["messages"]] == messages


class Approvals:
    """A graph whose turn asks for one approval per gate (an interrupt) before its "model" node
    answers; the model fails once when told to. Keeps the gates whose approval was acted on."""

    def __init__(self, store, gates, model_fails):
        self.acted = []
        self.model_fails = model_fails
        registry = bx.GraphRegistry()
        registry.register_type("gate", lambda name, config, ctx: FunctionNode(name, self.gate(name)))
        registry.register_type("model", lambda name, config, ctx: FunctionNode(name, self.model))
        graph = definition({**{gate: "gate" for gate in gates}, "model": "model"}, chain(*gates, "model"),
                           {"messages": {"reducer": "append", "default": []}})
        self.engine = bx.GraphEngine.compile(graph, bx.NodeContext(), store, registry)

    def gate(self, name):
        def run(input):
            if input.ctx.resume_value is None:
                raise bx.NodeInterrupt(f"{name} needs an approval", {"gate": name})
            self.acted.append(name)  # what the approval does (a refund, an email)
            return []

        return run

    def model(self, input):
        if self.model_fails:
            self.model_fails = False
            raise RuntimeError("the model failed")
        return [bx.ChannelWrite("messages", [{"role": "assistant", "content": "shipped"}])]


async def resumed_async(engine, thread, request_id):
    return await engine.resume_async(thread, "yes", request_id=request_id)


# The ways a click on "approve" answers the thread's interrupt, naming the click's request.
CLICKS = {
    "resume": lambda engine, thread, asked, request_id: engine.resume(thread, "yes", request_id=request_id),
    "resume_async": lambda engine, thread, asked, request_id: asyncio.run(resumed_async(engine, thread, request_id)),
    "resume_from the checkpoint that asked": lambda engine, thread, asked, request_id: engine.resume_from(
        bx.RunConfig(thread_id=thread, request_id=request_id), asked, "yes"),
}

# The gates of the turn and whether its model fails once; then what the approval's retry
# returns, the approvals acted on in all and the thread's conversation.
APPROVED_TURNS = {
    "its model call failed": ((["first"], True),
                              (bx.RunStatus.Completed, ["first"], ["ship it", "yes", "shipped"])),
    "it met another approval": ((["first", "second"], False),
                                (bx.RunStatus.Interrupted, ["first"], ["ship it", "yes"])),
}


@pytest.mark.parametrize("click", CLICKS)
@pytest.mark.parametrize("case", APPROVED_TURNS)
def test_an_approval_sent_again_goes_on_with_its_turn_and_answers_nothing_again(case, click, store):
    (gates, model_fails), (status, acted, messages) = APPROVED_TURNS[case]
    approvals = Approvals(store, gates, model_fails)
    engine, thread = approvals.engine, unique("approved")
    send(engine, thread, "ship it", "r-1")
    asked = engine.get_state_history(thread, 1)[0].id
    try:
        CLICKS[click](engine, thread, asked, "a-1")
    except RuntimeError as failed:
        assert model_fails, failed

    again = CLICKS[click](engine, thread, asked, "a-1")
    assert (again.status, approvals.acted, conversation(engine, thread)) == (status, acted, messages)


# The request sent again after a later turn: a run of the message that started the approved turn,
# or a resume of the approval that finished it.
SENT_AGAIN = {
    "the message": lambda engine, thread: send(engine, thread, "ship it", "r-1"),
    "the approval": lambda engine, thread: engine.resume(thread, "yes", request_id="a-1"),
}


@pytest.mark.parametrize("request_sent", SENT_AGAIN)
def test_each_request_of_an_approved_turn_finds_the_turns_end_after_a_later_turn(request_sent, store):
    approvals = Approvals(store, ["first"], False)
    engine, thread = approvals.engine, unique("approved")
    send(engine, thread, "ship it", "r-1")
    engine.resume(thread, "yes", request_id="a-1")
    turn_end = engine.get_state_history(thread, 1)[0].id
    send(engine, thread, "next", "r-2")  # asks for its own approval
    history = history_ids(engine, thread)

    again = SENT_AGAIN[request_sent](engine, thread)
    assert history_ids(engine, thread) == history
    assert (again.status, again.checkpoint_id, approvals.acted) == (bx.RunStatus.Completed, turn_end, ["first"])
    assert [message["content"] for message in again.output["messages"]] == ["ship it", "yes", "shipped"]


# What layout 5 added, taken away again, and the layout each store recorded before it.
PREVIOUS_LAYOUT = [
    "DROP INDEX brindlax_checkpoints_by_request",
    "DROP INDEX brindlax_checkpoints_by_resume_request",
    "ALTER TABLE brindlax_checkpoints DROP COLUMN request_id",
    "ALTER TABLE brindlax_checkpoints DROP COLUMN resume_request_id",
]
PREVIOUS_LAYOUTS = {"sqlite": 2, "postgres": 4}


def layout_made_previous(kind, target):
    statements = [*PREVIOUS_LAYOUT, f"UPDATE brindlax_layout SET version = {PREVIOUS_LAYOUTS[kind]}"]
    if kind == "postgres":
        psql(target, "; ".join(statements))
        return
    with sqlite3.connect(target) as database:
        for statement in statements:
            database.execute(statement)


def recorded_layout(kind, target):
    if kind == "postgres":
        answer = subprocess.run(["psql", target, "-Atq", "-c", "SELECT version FROM brindlax_layout"],
                                check=True, capture_output=True, text=True)  # fmt: skip
        return int(answer.stdout)
    with sqlite3.connect(target) as database:
        return database.execute("SELECT version FROM brindlax_layout").fetchone()[0]


@pytest.mark.parametrize("kind", PREVIOUS_LAYOUTS)
def test_a_database_of_the_previous_layout_finds_the_requests_of_the_checkpoints_it_holds(kind, request, tmp_path):
    target = request.getfixturevalue("private_dsn") if kind == "postgres" else str(tmp_path / "previous.db")
    replier = Replier(False)
    send(replying_engine(open_store(kind, target), replier), "t", "hello", "r-1")
    send(replying_engine(open_store(kind, target), replier), "t", "next", "r-2")
    layout_made_previous(kind, target)

    engine = replying_engine(open_store(kind, target), replier)
    history = history_ids(engine, "t")
    again = send(engine, "t", "hello", "r-1")
    assert (history_ids(engine, "t"), replier.runs, recorded_layout(kind, target)) == (history, 2, 5)
    assert [message["content"] for message in again.output["messages"]] == ["hello", "re: hello"]
