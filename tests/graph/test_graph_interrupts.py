"""Interrupts and resuming: a node that raises NodeInterrupt stops the run with a resumable
checkpoint, and resume hands it the answer, in any checkpoint store and in a new process."""

import subprocess
import sys
import textwrap
import threading

import pytest

import brindlax_engine as bx
from fixtures.graphs import FunctionNode, chain, definition

CHANNELS = {"log": {"reducer": "append", "default": []}, "answer": None}


def approval_registry(asked=None):
    """"ask" interrupts until it has an answer, then writes it; "say" logs its name."""
    def ask(input):
        if asked is not None:
            asked.append(input.ctx.resume_value)
        if input.ctx.resume_value is None:
            raise bx.NodeInterrupt("needs approval", {"question": "ship it?"})
        return [bx.ChannelWrite("answer", input.ctx.resume_value), bx.ChannelWrite("log", "ask")]

    registry = bx.GraphRegistry()
    registry.register_type("ask", lambda name, config, ctx: FunctionNode(name, ask))
    registry.register_type("say", lambda name, config, ctx: FunctionNode(
        name, lambda input: [bx.ChannelWrite("log", name)]))
    return registry


def approval_engine(store, asked=None):
    graph = definition({"draft": "say", "ask": "ask", "ship": "say"}, chain("draft", "ask", "ship"), CHANNELS)
    return bx.GraphEngine.compile(graph, bx.NodeContext(), store, approval_registry(asked))


def test_an_interrupt_stops_the_run_and_resume_delivers_the_answer(store):
    asked = []
    engine = approval_engine(store, asked)
    stopped = engine.run(bx.RunConfig(thread_id="t"))
    assert (stopped.interrupted, stopped.interrupt_node, stopped.interrupt_value) == (True, "ask",
                                                                                      {"question": "ship it?"})
    assert stopped.status == bx.RunStatus.Interrupted
    assert (stopped.output, stopped.execution_trace) == ({"log": ["draft"], "answer": None}, ["draft"])
    latest = engine.get_state_history("t", 1)[0]
    assert (latest.id, latest.next_nodes) == (stopped.checkpoint_id, ["ask"])
    assert latest.metadata["interrupt"] == {"node": "ask", "reason": "needs approval", "value": {"question": "ship it?"}}

    done = engine.resume("t", {"approved": True})
    assert not done.interrupted and done.status == bx.RunStatus.Completed
    assert done.output == {"log": ["draft", "ask", "ship"], "answer": {"approved": True}}
    assert done.execution_trace == ["ask", "ship"]
    assert asked == [None, {"approved": True}]


def test_resume_without_a_value_interrupts_again():
    engine = approval_engine(bx.InMemoryCheckpointStore())
    engine.run(bx.RunConfig(thread_id="t"))
    assert engine.resume("t").interrupted
    assert engine.resume("t", "no").output["answer"] == "no"


def test_the_other_tasks_of_an_interrupted_step_are_not_run_again():
    calls = []

    def count(input):
        calls.append(input.ctx.resume_value)
        return [bx.ChannelWrite("log", "side")]

    registry = approval_registry()
    registry.register_type("count", lambda name, config, ctx: FunctionNode(name, count))
    graph = definition({"ask": "ask", "side": "count"}, [("__start__", "ask"), ("__start__", "side")], CHANNELS)
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.InMemoryCheckpointStore(), registry)
    assert engine.run(bx.RunConfig(thread_id="t")).interrupted
    assert engine.resume("t", "yes").output == {"log": ["ask", "side"], "answer": "yes"}
    assert calls == [None]


def test_the_answer_joins_the_messages_channel_as_a_user_turn():
    registry = approval_registry()
    graph = definition({"ask": "ask"}, chain("ask"), {**CHANNELS, "messages": {"reducer": "append", "default": []}})
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.InMemoryCheckpointStore(), registry)
    engine.run(bx.RunConfig(thread_id="t"))
    assert engine.resume("t", "yes").output["messages"] == [{"role": "user", "content": "yes"}]


def test_resume_from_continues_from_exactly_the_named_checkpoint():
    engine = approval_engine(bx.InMemoryCheckpointStore())
    engine.run(bx.RunConfig(thread_id="t"))
    interrupted_at = engine.get_state_history("t", 1)[0].id
    engine.resume("t", "first answer")
    again = engine.resume_from(bx.RunConfig(thread_id="t"), interrupted_at, "second answer")
    assert (again.output["answer"], again.execution_trace) == ("second answer", ["ask", "ship"])
    assert engine.resume_from(bx.RunConfig(), interrupted_at, "third", bx.RunMetadata(trace_id="x")).interrupted is False


def test_resume_from_refuses_a_checkpoint_of_another_thread():
    engine = approval_engine(bx.InMemoryCheckpointStore())
    engine.run(bx.RunConfig(thread_id="t"))
    checkpoint = engine.get_state_history("t", 1)[0].id
    with pytest.raises(ValueError, match=f"^resume_from: checkpoint '{checkpoint}' belongs to thread 't', not 'u'$"):
        engine.resume_from(bx.RunConfig(thread_id="u"), checkpoint)


def test_resume_needs_a_checkpoint():
    engine = approval_engine(bx.InMemoryCheckpointStore())
    with pytest.raises(ValueError, match="^resume: thread 'nobody' has no checkpoint$"):
        engine.resume("nobody", "yes")
    without_store = approval_engine(None)
    with pytest.raises(RuntimeError, match="^resume needs a checkpoint store"):
        without_store.resume("t")


INTERRUPTING_PROCESS = textwrap.dedent("""
    import sys
    import brindlax_engine as bx

    class Ask:
        def run(self, input):
            raise bx.NodeInterrupt("needs approval", {"question": "ship it?"})
        def get_name(self):
            return "ask"

    bx.NodeFactory.register_type("ask_in_another_process", lambda name, config, ctx: Ask())
    graph = {"channels": {"answer": {}},
             "nodes": {"ask": {"type": "ask_in_another_process"}},
             "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}]}
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.SqliteCheckpointStore(sys.argv[1]))
    result = engine.run(bx.RunConfig(thread_id="ticket-7"))
    print(result.interrupt_node, result.checkpoint_id)
""")


def test_a_run_interrupted_in_one_process_resumes_in_another(sqlite_path):
    finished = subprocess.run([sys.executable, "-c", INTERRUPTING_PROCESS, sqlite_path], capture_output=True,
                              text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    node, checkpoint_id = finished.stdout.split()

    registry = bx.GraphRegistry()
    registry.register_type("ask_in_another_process", lambda name, config, ctx: FunctionNode(
        name, lambda input: [bx.ChannelWrite("answer", input.ctx.resume_value)]))
    graph = definition({"ask": "ask_in_another_process"}, chain("ask"), {"answer": None})
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.SqliteCheckpointStore(sqlite_path), registry)
    assert node == "ask" and engine.get_state_history("ticket-7", 1)[0].id == checkpoint_id
    assert engine.resume("ticket-7", "ship").output == {"answer": "ship"}


def test_an_answer_reaches_only_the_node_that_asked_for_it():
    graph = definition({"first": "ask", "second": "ask"}, chain("first", "second"), CHANNELS)
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.InMemoryCheckpointStore(), approval_registry())
    assert engine.run(bx.RunConfig(thread_id="t")).interrupt_node == "first"
    second = engine.resume("t", "yes to the first")
    assert (second.interrupted, second.interrupt_node) == (True, "second")
    done = engine.resume("t", "yes to the second")
    assert done.output["log"] == ["ask", "ask"] and done.output["answer"] == "yes to the second"


class HeldLatestStore(bx.CheckpointStore):
    """An in-memory store whose next load_latest waits until `release` is set, announcing
    through `holding` that it waits."""

    def __init__(self):
        super().__init__()
        self.kept = bx.InMemoryCheckpointStore()
        self.hold_next = False
        self.holding = threading.Event()
        self.release = threading.Event()

    def load_latest(self, thread_id):
        if self.hold_next:
            self.hold_next = False
            self.holding.set()
            self.release.wait(timeout=30)
        return self.kept.load_latest(thread_id)

    def save(self, checkpoint):
        self.kept.save(checkpoint)

    def load_by_id(self, checkpoint_id):
        return self.kept.load_by_id(checkpoint_id)

    def list(self, thread_id, limit):
        return self.kept.list(thread_id, limit)

    def delete_thread(self, thread_id):
        self.kept.delete_thread(thread_id)

    def put_writes(self, thread_id, checkpoint_id, write):
        self.kept.put_writes(thread_id, checkpoint_id, write)

    def get_writes(self, thread_id, checkpoint_id):
        return self.kept.get_writes(thread_id, checkpoint_id)

    def clear_writes(self, thread_id, checkpoint_id):
        self.kept.clear_writes(thread_id, checkpoint_id)


def test_a_thread_being_resumed_refuses_a_second_resume_while_it_reads_its_checkpoint():
    # Two people answer the same question at once: the node must act on one answer only.
    asked = []
    store = HeldLatestStore()
    engine = approval_engine(store, asked)
    engine.run(bx.RunConfig(thread_id="t"))
    store.hold_next = True
    first = {}
    resuming = threading.Thread(target=lambda: first.update(result=engine.resume("t", "first")))
    resuming.start()
    try:
        assert store.holding.wait(timeout=30)
        with pytest.raises(bx.ThreadBusyError, match="^Thread 't' is already running on this engine"):
            engine.resume("t", "second")
    finally:
        store.release.set()
        resuming.join()
    assert first["result"].output["answer"] == "first"
    assert asked == [None, "first"]


def test_a_thread_being_forked_into_refuses_a_run_until_the_fork_is_written():
    asked = []
    store = HeldLatestStore()
    engine = approval_engine(store, asked)
    source = engine.run(bx.RunConfig(thread_id="t")).checkpoint_id
    store.hold_next = True  # the fork's look at the new thread waits
    forked = {}
    forking = threading.Thread(target=lambda: forked.update(id=engine.fork("t", "copy", source)))
    forking.start()
    try:
        assert store.holding.wait(timeout=30)
        with pytest.raises(bx.ThreadBusyError, match="^Thread 'copy' is already running on this engine"):
            engine.run(bx.RunConfig(thread_id="copy"))
    finally:
        store.release.set()
        forking.join()
    assert forked["id"]
    assert engine.resume("copy", "yes").output["answer"] == "yes"
