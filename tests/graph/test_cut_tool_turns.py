"""A turn cut short in its tool step (its run cancelled, or its process killed, while a tool ran)
leaves the thread's last model turn with tool calls and no results. The loopback model server
refuses, as the services do, any request that sends such calls back (HTTP 400): the engine never
builds one. A new turn on such a thread is refused before anything is written, with an error that
names the calls and says how to go on, and whose class a handler branches on: resuming the thread
with no value finishes its tool step (ToolStepPendingError), and the thread then takes new turns
again; once later messages follow the cut turn, resuming cannot answer its calls, and writing the
thread's messages back with a tool message for each call mends it (UnansweredToolCallsError;
docs/runs.md, "A turn cut short in its tool step")."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
from contextlib import contextmanager
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, schema_provider
from fixtures.docs_examples import run_example
from fixtures.graphs import AGENT_LOOP, chain, definition, registry_of
from fixtures.model_server import ScriptedReply, ScriptedToolCall
from fixtures.python_tools import Tool

TESTS = Path(__file__).resolve().parents[1]
THREAD = "support-42"
FAMILIES = ["openai.chat", "openai.responses", "anthropic.messages", "google.generate",
            "google.interactions"]
REFUSED = r"""Thread 'support-42' ends with a model turn whose tool calls have no results: "call-1" \(search\)"""


@contextmanager
def refused_with(kind, match):
    """Expects a new turn refused with exactly `kind`, which is a ValueError too, as the refusal was
    before it had classes of its own; yields what pytest.raises does."""
    with pytest.raises(ValueError, match=match) as refusal:
        yield refusal
    assert type(refusal.value) is kind


def user(text):
    return {"role": "user", "content": text}


def new_turn(text):
    return bx.RunConfig(thread_id=THREAD, input={"messages": [user(text)]}, resume_if_exists=True)


def asks_for_search(model_server):
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "search", '{"q": "refund"}')]))


def cut_by_cancelling(model_server, path):
    cancel_in_its_tool(model_server, bx.SqliteCheckpointStore(path))


def cancel_in_its_tool(model_server, store):
    """Cancels the run while its tool runs: the tool waits until the run's token fires."""
    asks_for_search(model_server)
    token = bx.CancelToken()
    started = threading.Event()

    def search(arguments):
        started.set()
        while not token.is_cancelled():
            threading.Event().wait(0.01)
        return "found it, too late"

    threading.Thread(target=lambda: started.wait(30) and token.cancel(), daemon=True).start()
    engine = agent(schema_provider(model_server), [Tool("search", answer=search)], store=store)
    config = new_turn("Where is my refund?")
    config.cancel_token = token
    with pytest.raises(RuntimeError, match="Run cancelled while node 'tools' ran its tools"):
        engine.run(config)


KILLED_IN_ITS_TOOL = textwrap.dedent("""
    import os, signal, sys
    import brindlax_engine as bx
    from fixtures.agents import agent, schema_provider
    from fixtures.python_tools import Tool

    path, source = sys.argv[1], sys.argv[2]
    provider = bx.SchemaProvider(bx.load_provider_descriptor(source),
                                 bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
    search = Tool("search", answer=lambda arguments: os.kill(os.getpid(), signal.SIGKILL))
    engine = agent(provider, [search], store=bx.SqliteCheckpointStore(path))
    engine.run(bx.RunConfig(thread_id=sys.argv[3], input={"messages": [{"role": "user", "content": "Where is my refund?"}]},
                            resume_if_exists=True))
""")


def cut_by_killing(model_server, path):
    """Kills the process that runs the turn while its tool runs."""
    asks_for_search(model_server)
    child = subprocess.run([sys.executable, "-c", KILLED_IN_ITS_TOOL, path, model_server.descriptor_source(), THREAD],
                           env={**os.environ, "PYTHONPATH": str(TESTS)}, timeout=120)
    assert child.returncode == -signal.SIGKILL


CUTS = {"cancelled": cut_by_cancelling, "killed": cut_by_killing}


@pytest.fixture(params=list(CUTS))
def cut_thread(request, model_server, tmp_path):
    """The checkpoint file of thread THREAD, whose first turn was cut short in its tool step."""
    path = str(tmp_path / "threads.db")
    CUTS[request.param](model_server, path)
    assert len(model_server.requests) == 1
    return path


def test_a_new_turn_on_a_cut_thread_is_refused_before_anything_is_sent_or_saved(model_server, cut_thread):
    engine = agent(schema_provider(model_server), [Tool("search")], store=bx.SqliteCheckpointStore(cut_thread))
    latest = engine.get_state_history(THREAD, 1)[0].id
    for _ in range(2):  # and again: the thread is left as it was
        with refused_with(bx.ToolStepPendingError, REFUSED) as refused:
            engine.run(new_turn("Hello?"))
        assert "engine.resume(thread_id)" in str(refused.value)
    assert len(model_server.requests) == 1
    assert engine.get_state_history(THREAD, 1)[0].id == latest


def test_resuming_a_cut_thread_finishes_its_tool_step_and_it_takes_new_turns(model_server, cut_thread):
    search = Tool("search", answer=lambda arguments: "refund sent on Monday")
    engine = agent(schema_provider(model_server), [search], store=bx.SqliteCheckpointStore(cut_thread))
    model_server.enqueue(ScriptedReply(text="Your refund went out on Monday."),
                         ScriptedReply(text="You are welcome."))

    resumed = engine.resume(THREAD)
    assert resumed.execution_trace == ["tools", "model"] and len(search.calls) == 1
    answered = engine.run(new_turn("Thanks!"))

    assert answered.output["messages"][-1]["content"] == "You are welcome."
    last = model_server.requests[-1]
    assert last.wire.tool_results(last.body) == [("call-1", "refund sent on Monday")]
    assert last.wire.user_texts(last.body) == ["Where is my refund?", "Thanks!"]


def test_a_new_turn_waits_for_the_tool_gates_answer(model_server, tmp_path):
    asks_for_search(model_server)
    engine = agent(schema_provider(model_server), [Tool("search")], store=bx.SqliteCheckpointStore(str(tmp_path / "t.db")))
    engine.set_tool_gate(lambda call, gctx: bx.ToolDecision.interrupt("approve?") if gctx.resume_value is None
                         else bx.ToolDecision.allow())
    assert engine.run(new_turn("Where is my refund?")).interrupted

    with refused_with(bx.ToolStepPendingError, REFUSED):
        engine.run(new_turn("Hello?"))
    model_server.enqueue(ScriptedReply(text="Found it."), ScriptedReply(text="Hello!"))
    assert not engine.resume(THREAD, "yes").interrupted
    assert engine.run(new_turn("Hello?")).output["messages"][-1]["content"] == "Hello!"


def test_a_new_turn_may_bring_the_results_itself(model_server, tmp_path):
    # A host that runs the model's tools itself answers them in the next turn's input.
    asks_for_search(model_server)
    engine = agent(schema_provider(model_server), definition=MODEL_ONLY, store=bx.SqliteCheckpointStore(str(tmp_path / "t.db")))
    engine.run(new_turn("Where is my refund?"))
    model_server.enqueue(ScriptedReply(text="It went out on Monday."))
    answers = bx.RunConfig(thread_id=THREAD, resume_if_exists=True, input={"messages": [
        {"role": "tool", "tool_call_id": "call-1", "tool_name": "search", "content": "sent Monday"},
        user("And?")]})

    assert engine.run(answers).output["messages"][-1]["content"] == "It went out on Monday."


MODEL_ONLY = {"channels": {"messages": {"reducer": "append", "default": []}},
              "nodes": {"model": {"type": "llm_call"}},
              "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}]}


@pytest.mark.parametrize("family", FAMILIES)
def test_no_model_request_carries_a_tool_call_without_its_result(model_server, family):
    asking = {"role": "assistant", "content": "",
              "tool_calls": [{"id": "call-1", "name": "search", "arguments": "{}"},
                             {"id": "call-2", "name": "lookup", "arguments": "{}"}]}
    answered = {"role": "tool", "tool_call_id": "call-1", "tool_name": "search", "content": "x"}
    engine = agent(schema_provider(model_server, family), definition=MODEL_ONLY)
    with pytest.raises(ValueError, match=r"""llm_call node 'model': the conversation has tool calls without results: "call-2" \(lookup\)""") as refused:
        engine.run(bx.RunConfig(input={"messages": [user("Hi"), asking, answered, user("Well?")]}))
    assert refused.value.node_name == "model"
    assert model_server.requests == []


def test_an_intent_classifier_sends_no_tool_call_without_its_result(model_server):
    graph = {"channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
             "nodes": {"classify": {"type": "intent_classifier",
                                    "config": {"labels": {"billing": "money", "other": "the rest"}}}},
             "edges": [{"from": "__start__", "to": "classify"}, {"from": "classify", "to": "__end__"}]}
    engine = agent(schema_provider(model_server), definition=graph)
    asking = {"role": "assistant", "content": "", "tool_calls": [{"id": "call-1", "name": "search", "arguments": "{}"}]}
    with pytest.raises(ValueError, match=r'"call-1" \(search\)'):
        engine.run(bx.RunConfig(input={"messages": [user("Hi"), asking, user("Well?")]}))
    assert model_server.requests == []


def test_a_fresh_thread_may_start_from_a_turn_that_asks_for_tools(model_server):
    # The tool step answers it before the model is asked again.
    model_server.enqueue(ScriptedReply(text="Done."))
    engine = agent(schema_provider(model_server), [Tool("search")], definition=TOOLS_FIRST)
    asking = {"role": "assistant", "content": "", "tool_calls": [{"id": "call-1", "name": "search", "arguments": "{}"}]}
    result = engine.run(bx.RunConfig(input={"messages": [user("Hi"), asking]}))
    assert result.execution_trace == ["tools", "model"]


TOOLS_FIRST = {**AGENT_LOOP, "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "model"},
                                       {"from": "model", "to": "__end__"}]}


def test_the_documented_service_recipe_finishes_the_cut_turn_then_takes_the_new_one(model_server, cut_thread):
    search = Tool("search", answer=lambda arguments: "refund sent on Monday")
    engine = agent(schema_provider(model_server), [search], store=bx.SqliteCheckpointStore(cut_thread))
    model_server.enqueue(ScriptedReply(text="Your refund went out on Monday."),
                         ScriptedReply(text="You are welcome."))

    names = run_example("runs.md", "def take_turn", engine=engine, config=new_turn("Thanks!"))

    messages = names["result"].output["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant", "user", "assistant"]
    assert messages[-1]["content"] == "You are welcome." and len(search.calls) == 1


# A cut turn followed by a later message: one written by update_state (the cut turn's tool step
# stays pending), or one of a turn an earlier release let in (its model call, which refused the
# conversation, stays pending).
LATER_MESSAGES = {"written": "", "let-in": bx.START_NODE}
STUCK = (r"""Thread 'support-42' has a model turn whose tool calls have no results: "call-1" \(search\)\. """
         r""".*resuming the thread cannot answer them""")
MENDING = "engine.update_state(thread_id, [ChannelWrite(\"messages\", mended, ChannelWrite.Mode.OVERWRITE)])"


@pytest.fixture(params=[(kind, how) for kind in ("memory", "sqlite") for how in LATER_MESSAGES],
                ids=lambda param: "-".join(param))
def stuck_thread(request, model_server, tmp_path):
    """The checkpoint store of thread THREAD: its first turn was cut short in its tool step, and a
    later message follows it."""
    kind, how = request.param
    store = bx.InMemoryCheckpointStore() if kind == "memory" else bx.SqliteCheckpointStore(str(tmp_path / "t.db"))
    cancel_in_its_tool(model_server, store)
    engine = agent(schema_provider(model_server), [Tool("search")], store=store)
    engine.update_state(THREAD, {"messages": [user("Hello?")]}, LATER_MESSAGES[how])
    assert len(engine.get_state_history(THREAD)) == 3
    return store


def test_a_new_turn_after_a_cut_turn_and_a_later_message_is_refused_before_anything_is_written(
        model_server, stuck_thread):
    engine = agent(schema_provider(model_server), [Tool("search")], store=stuck_thread)
    history = [checkpoint.id for checkpoint in engine.get_state_history(THREAD)]
    for _ in range(2):  # and again: the thread is left as it was
        with refused_with(bx.UnansweredToolCallsError, STUCK) as refused:
            engine.run(new_turn("Anyone there?"))
        assert MENDING in str(refused.value) and "engine.resume" not in str(refused.value)
    assert [checkpoint.id for checkpoint in engine.get_state_history(THREAD)] == history
    assert len(model_server.requests) == 1


def test_resuming_such_a_thread_is_refused_with_advice_that_mends_it(model_server, stuck_thread):
    engine = agent(schema_provider(model_server), [Tool("search")], store=stuck_thread)
    with pytest.raises(ValueError, match=r"""llm_call node 'model': the conversation has tool calls without results: "call-1" \(search\)""") as refused:
        engine.resume(THREAD)
    assert MENDING in str(refused.value) and "engine.resume" not in str(refused.value)
    assert len(model_server.requests) == 1


def test_the_documented_service_recipe_mends_such_a_thread_then_takes_the_new_turn(model_server, stuck_thread):
    engine = agent(schema_provider(model_server), [Tool("search")], store=stuck_thread)
    model_server.enqueue(ScriptedReply(text="Still here."), ScriptedReply(text="Bye."))

    names = run_example("runs.md", "def take_turn", engine=engine, config=new_turn("Anyone there?"))

    messages = names["result"].output["messages"]
    assert [(m["role"], m.get("tool_status")) for m in messages] == [
        ("user", None), ("assistant", None), ("tool", "failed"), ("user", None), ("user", None), ("assistant", None)]
    last = model_server.requests[-1]
    assert last.wire.tool_results(last.body) == [("call-1", "The call was cut short and has no result.")]
    assert last.wire.user_texts(last.body) == ["Where is my refund?", "Hello?", "Anyone there?"]
    assert len(engine.get_state_history(THREAD)) == 3 + 1 + 2  # the mend, then the turn's input and end
    assert engine.run(new_turn("Thanks!")).output["messages"][-1]["content"] == "Bye."


def test_a_thread_that_ends_with_calls_but_has_no_tool_step_pending_is_mended_not_resumed(model_server, tmp_path):
    asks_for_search(model_server)
    engine = agent(schema_provider(model_server), definition=MODEL_ONLY, store=bx.SqliteCheckpointStore(str(tmp_path / "t.db")))
    engine.run(new_turn("Where is my refund?"))
    with refused_with(bx.UnansweredToolCallsError, STUCK):
        engine.run(new_turn("And?"))
    model_server.enqueue(ScriptedReply(text="The search found nothing."))

    names = run_example("runs.md", "def take_turn", engine=engine, config=new_turn("And?"))

    assert [m["role"] for m in names["result"].output["messages"]] == ["user", "assistant", "tool", "user", "assistant"]


# A tool call whose arguments are an object instead of their JSON text, as a history written by hand
# may hold one.
MALFORMED_CALL = {"role": "assistant", "content": "",
                  "tool_calls": [{"id": "call-1", "name": "search", "arguments": {"q": "refund"}}]}
ITS_RESULT = {"role": "tool", "tool_call_id": "call-1", "tool_name": "search", "content": "sent Monday"}
NOTED = {"role": "assistant", "content": "Noted."}
NOTES_ONLY = definition({"note": "note"}, chain("note"), channels={"messages": {"reducer": "append", "default": []}})


@pytest.mark.parametrize("history, refused", [
    ([user("Where is my refund?"), MALFORMED_CALL, ITS_RESULT, NOTED], None),
    ([user("Where is my refund?"), MALFORMED_CALL, user("Hello?")], STUCK),
], ids=["answered", "unanswered"])
def test_a_graph_without_a_model_reads_a_malformed_call_only_for_its_answer(tmp_path, history, refused):
    engine = bx.GraphEngine.compile(NOTES_ONLY, bx.NodeContext(), bx.SqliteCheckpointStore(str(tmp_path / "t.db")),
                                    registry_of(note=lambda input: [bx.ChannelWrite("messages", NOTED)]))
    engine.update_state(THREAD, {"messages": history})
    if refused:
        with refused_with(bx.UnansweredToolCallsError, refused):
            engine.run(new_turn("Anyone there?"))
        return
    assert engine.run(new_turn("Anyone there?")).output["messages"][len(history):] == [user("Anyone there?"), NOTED]


def test_a_model_turn_over_a_malformed_call_names_its_message(model_server, tmp_path):
    engine = agent(schema_provider(model_server), definition=MODEL_ONLY, store=bx.SqliteCheckpointStore(str(tmp_path / "t.db")))
    engine.update_state(THREAD, {"messages": [user("Where is my refund?"), MALFORMED_CALL, ITS_RESULT]})
    with pytest.raises(ValueError, match=r'Message 1 \(assistant\) of the "messages" channel cannot be read: '
                                         r'Tool call "call-1": Chat message field "arguments" must be string, not object'):
        engine.run(new_turn("Thanks!"))
    assert model_server.requests == []


# The first turn of this history is answered; the second was cut short, and a later message follows it.
ANSWERED_THEN_CUT = [user("Where is my refund?"),
                     {"role": "assistant", "content": "", "tool_calls": [{"id": "call-1", "name": "search", "arguments": "{}"}]},
                     ITS_RESULT, NOTED,
                     user("And my invoice?"),
                     {"role": "assistant", "content": "", "tool_calls": [{"id": "call-2", "name": "invoice", "arguments": "{}"}]},
                     user("Hello?")]
CUT_TURN = r"""has a model turn whose tool calls have no results: "call-2" \(invoice\)\."""


def overwritten_after_two_turns(engine, store):
    """A conversation that answers its calls takes two turns, the second counting answered the
    messages of the first; then its messages are written over by others, whose cut turn lies among
    those counted."""
    engine.update_state(THREAD, {"messages": ANSWERED_THEN_CUT[:4]})
    engine.run(new_turn("Hi"))
    engine.run(new_turn("Still there?"))
    engine.update_state(THREAD, [bx.ChannelWrite("messages", ANSWERED_THEN_CUT, bx.ChannelWrite.Mode.OVERWRITE)])


def saved_by_an_older_release(engine, store):
    """A checkpoint whose metadata holds only what releases before kept."""
    checkpoint = bx.Checkpoint()
    checkpoint.id, checkpoint.thread_id, checkpoint.step = "older", THREAD, 1
    checkpoint.channel_values, checkpoint.channel_versions = {"messages": ANSWERED_THEN_CUT}, {"messages": 1}
    checkpoint.metadata = {"source": "loop", "tasks": []}
    store.save(checkpoint)


@pytest.mark.parametrize("came", [overwritten_after_two_turns, saved_by_an_older_release])
@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_a_new_turn_reads_again_what_it_cannot_know_answered(tmp_path, came, kind):
    store = bx.InMemoryCheckpointStore() if kind == "memory" else bx.SqliteCheckpointStore(str(tmp_path / "t.db"))
    engine = bx.GraphEngine.compile(NOTES_ONLY, bx.NodeContext(), store,
                                    registry_of(note=lambda input: [bx.ChannelWrite("messages", NOTED)]))
    came(engine, store)
    for _ in range(2):  # a refused turn keeps nothing that would let the next one pass
        with refused_with(bx.UnansweredToolCallsError, CUT_TURN):
            engine.run(new_turn("Anyone there?"))


@pytest.mark.parametrize("messages, answered", [(ANSWERED_THEN_CUT[:4], 4), (ANSWERED_THEN_CUT, 5)],
                         ids=["all answered", "a cut turn"])
def test_a_checkpoint_counts_the_leading_messages_that_answer_their_calls(tmp_path, messages, answered):
    engine = bx.GraphEngine.compile(NOTES_ONLY, bx.NodeContext(), bx.SqliteCheckpointStore(str(tmp_path / "t.db")),
                                    registry_of(note=lambda input: [bx.ChannelWrite("messages", NOTED)]))
    engine.update_state(THREAD, {"messages": messages})
    assert engine.get_state_history(THREAD, 1)[0].metadata["calls_answered_before"] == answered
