"""Runs that name their request (RunConfig.request_id): a request sent again stores nothing a
second time and goes on with its turn, whatever its first attempt ended with, in every store."""

import pytest

import brindlax_engine as bx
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


@pytest.mark.parametrize("case", FIRST_ATTEMPTS)
def test_a_request_sent_again_goes_on_with_its_turn(case, store):
    (text, fails), (status, steps, messages) = FIRST_ATTEMPTS[case]
    replier = Replier(fails)
    engine = replying_engine(store, replier)
    thread = unique("retried")
    try:
        send(engine, thread, text, "r-1")
    except RuntimeError as failed:
        assert fails, failed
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
