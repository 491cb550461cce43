"""The built-in "subgraph" node: a graph of its own run as one node, with its own channels, an
input and an output mapping, checkpoints under the parent's thread, interrupts that surface to the
parent and resume into the subgraph, and findings reported with the parent graph's."""

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.checkpoint_stores import DictCheckpointStore
from fixtures.graphs import AGENT_LOOP, START, FunctionNode, chain, definition, unique
from fixtures.model_server import ScriptedReply

LOG = {"reducer": "append", "default": []}


def registry():
    """"summarize" writes what it made of the topic; "ask" interrupts until it has an answer;
    "note" logs its name; "fail" raises."""

    def ask(input):
        if input.ctx.resume_value is None:
            raise bx.NodeInterrupt("needs approval", {"question": "publish?"})
        return [bx.ChannelWrite("approved", input.ctx.resume_value)]

    def fail(input):
        raise ValueError("no sources")

    def vet(input):
        if input.state.get("topic") in input.state.get("doubtful") and input.ctx.resume_value is None:
            raise bx.NodeInterrupt("needs approval", {"topic": input.state.get("topic")})
        return [bx.ChannelWrite("summary", f"{input.state.get('summary')}, {input.ctx.resume_value or 'fine'}")]

    types = {
        "summarize": lambda input: [bx.ChannelWrite("summary", f"about {input.state.get('topic')}")],
        "ask": ask,
        "fail": fail,
        "vet": vet,
        "fan": lambda input: [bx.Send("research", {"topic": topic}) for topic in input.state.get("topics")],
    }
    made = bx.GraphRegistry()
    for name, run in types.items():
        made.register_type(name, lambda node, config, ctx, run=run: FunctionNode(node, run))
    made.register_type("note", lambda node, config, ctx: FunctionNode(node, lambda input: [bx.ChannelWrite("log", node)]))
    return made


def research(graph, **config):
    return {"type": "subgraph", "config": {"graph": graph, **config}}


CHILD = definition({"summarize": "summarize"}, chain("summarize"), {"topic": None, "summary": None})


def engine(parent, store=None):
    return bx.GraphEngine.compile(parent, bx.NodeContext(), store, registry())


def test_channels_both_graphs_declare_go_in_and_come_back_out():
    parent = definition({"research": research(CHILD), "after": "note"}, chain("research", "after"),
                        {"topic": None, "summary": None, "log": LOG})
    result = engine(parent).run(bx.RunConfig(input={"topic": "cats"}))
    assert result.output["summary"] == "about cats"
    assert result.execution_trace == ["research", "after"]


def test_mapped_channels_go_in_and_out_and_a_new_result_is_reduced():
    parent = definition(
        {"research": research(CHILD, input={"topic": "question"}, output={"findings": "summary"})},
        chain("research"), {"question": None, "findings": LOG})
    result = engine(parent).run(bx.RunConfig(input={"question": "owls", "findings": ["earlier"]}))
    assert result.output["findings"] == ["earlier", "about owls"]
    assert "summary" not in result.output


def test_an_interrupt_inside_surfaces_to_the_parent_and_resumes_into_the_subgraph():
    child = definition({"summarize": "summarize", "ask": "ask"}, chain("summarize", "ask"),
                       {"topic": None, "summary": None, "approved": None})
    parent = definition({"research": research(child), "after": "note"}, chain("research", "after"),
                        {"topic": None, "summary": None, "approved": None, "log": LOG})
    store = bx.InMemoryCheckpointStore()
    graph = engine(parent, store)

    stopped = graph.run(bx.RunConfig(thread_id="t", input={"topic": "bees"}))
    assert (stopped.interrupted, stopped.interrupt_node) == (True, "research")
    assert stopped.interrupt_value == {"question": "publish?"}
    # The subgraph checkpointed in its own namespace under the parent's thread.
    assert graph.get_state_history("t/research")

    done = graph.resume("t", "yes")
    assert not done.interrupted
    assert (done.output["approved"], done.output["summary"]) == ("yes", "about bees")
    assert done.output["log"] == ["after"]


def test_a_subgraph_node_that_fails_fails_the_parent_with_its_error():
    child = definition({"fail": "fail"}, chain("fail"), {"topic": None})
    parent = definition({"research": research(child)}, chain("research"), {"topic": None})
    with pytest.raises(ValueError, match="no sources") as raised:
        engine(parent).run(bx.RunConfig(input={"topic": "x"}))
    assert raised.value.node_name == "research"


def test_its_events_reach_the_parents_stream_under_its_name():
    parent = definition({"research": research(CHILD)}, chain("research"), {"topic": None, "summary": None})
    events = []
    engine(parent).run_stream(bx.RunConfig(input={"topic": "x"}, stream_mode=bx.StreamMode.EVENTS),
                              lambda event: events.append((event.type, event.node_name)))
    assert (bx.GraphEvent.Type.NODE_START, "research/summarize") in events
    assert events[0] == (bx.GraphEvent.Type.NODE_START, "research")


def test_findings_of_its_definition_are_the_parents():
    child = definition({"x": "teleport"}, chain("x"))
    report = bx.validate(definition({"research": research(child)}, chain("research")), registry())
    assert [(finding.code, finding.path) for finding in report.errors()] == [
        ("E5", "nodes.research.config.graph.nodes.x.type")]


@pytest.mark.parametrize("config, message", [
    ({}, "config key 'graph' must hold the graph's definition"),
    ({"graph": CHILD, "input": {"nowhere": "topic"}}, "config key 'input' names channel 'nowhere'"),
    ({"graph": CHILD, "output": {"topic": 3}}, "maps 'topic' to something that is not a channel name"),
    ({"graph": CHILD, "max_steps": 0}, "config key 'max_steps' must be a whole number from 1"),
    ({"graph": CHILD, "steps": 3}, "unknown config key 'steps'"),
], ids=["no-graph", "unknown-input", "bad-output", "max-steps", "unknown-key"])
def test_a_config_it_cannot_run_is_refused_when_the_graph_compiles(config, message):
    parent = definition({"research": {"type": "subgraph", "config": config}}, chain("research"), {"topic": None})
    with pytest.raises(ValueError, match=message):
        engine(parent)


def test_a_subgraph_that_reaches_its_step_limit_fails_its_node():
    loop = definition({"a": "note"}, [("__start__", "a"), ("a", "a")], {"log": LOG})
    parent = definition({"research": research(loop, max_steps=3)}, chain("research"), {"log": LOG})
    with pytest.raises(RuntimeError, match="subgraph node 'research': its graph reached its step limit of 3"):
        engine(parent).run(bx.RunConfig())


def test_an_agent_in_a_subgraph_hands_the_parent_its_conversation_once(model_server):
    model_server.enqueue(ScriptedReply(text="Hello from inside."))
    parent = definition({"assistant": research(AGENT_LOOP)}, chain("assistant"), {"messages": LOG})
    result = agent(schema_provider(model_server), definition=parent).run(asks("Hi"))
    assert [(m["role"], m["content"]) for m in result.output["messages"]] == [
        ("user", "Hi"), ("assistant", "Hello from inside.")]
    # The conversation reached the model inside as the parent held it.
    assert model_server.requests[0].wire.user_texts(model_server.requests[0].body) == ["Hi"]


def fan_out(child):
    """"fan" sends each topic to "research", which runs `child` on it; each summary is logged."""
    return definition({"fan": "fan", "research": research(child, output={"summaries": "summary"})},
                      [(START, "fan")], {"topics": None, "topic": None, "doubtful": {"default": []}, "summaries": LOG})


# Topics sent to "research" in one step, and the threads under the parent's that its
# executions keep their checkpoints in: a lone execution keeps the node's own.
SENT = {
    "one": (["cats"], ["research"]),
    "two": (["cats", "owls"], ["research/1", "research/2"]),
    "four": (["cats", "owls", "bees", "cats"], ["research/1", "research/2", "research/3", "research/4"]),
}


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("topics, threads", list(SENT.values()), ids=list(SENT))
def test_sends_to_a_subgraph_node_run_each_in_a_thread_of_its_own(engine_store, topics, threads, workers):
    without_store = engine(fan_out(CHILD)).run(bx.RunConfig(input={"topics": topics}))
    graph = engine(fan_out(CHILD), engine_store)
    graph.set_worker_count(workers)
    thread = unique("fan")

    result = graph.run(bx.RunConfig(thread_id=thread, input={"topics": topics}))

    assert result.output["summaries"] == without_store.output["summaries"] == [f"about {t}" for t in topics]
    kept = [graph.get_state_history(f"{thread}/{name}", 1)[0].channel_values["summary"] for name in threads]
    assert kept == [f"about {t}" for t in topics]


VETTED = definition({"summarize": "summarize", "vet": "vet"}, chain("summarize", "vet"),
                    {"topic": None, "summary": None, "doubtful": {"default": []}})


@pytest.mark.parametrize("doubtful", [["owls"], ["cats", "bees"]], ids=["one", "two"])
def test_sends_to_a_subgraph_node_that_interrupt_resume_each_from_its_own_checkpoints(engine_store, doubtful):
    graph = engine(fan_out(VETTED), engine_store)
    thread = unique("fan")

    stopped = graph.run(bx.RunConfig(thread_id=thread, input={"topics": ["cats", "owls", "bees"], "doubtful": doubtful}))
    assert (stopped.interrupted, stopped.interrupt_node) == (True, "research")
    done = graph.resume(thread, "approved")

    assert not done.interrupted
    assert done.output["summaries"] == [
        f"about {topic}, {'approved' if topic in doubtful else 'fine'}" for topic in ["cats", "owls", "bees"]]


# The graph "research" runs, and topics of two turns sent to it, in which "bee" and "wasp" ask
# for approval: the first turn is answered, the second waits. Alone, an execution keeps the
# node's thread; fanned out, "bee" and "wasp" are both execution 2 and share a thread; nested,
# the vetting subgraph inside each execution does too.
NESTED = definition({"vetting": research(VETTED)}, chain("vetting"),
                    {"topic": None, "summary": None, "doubtful": {"default": []}})
TWO_TURNS = {
    "lone": (VETTED, ["bee"], ["wasp"]),
    "fanned-out": (VETTED, ["ant", "bee"], ["moth", "wasp"]),
    "nested": (NESTED, ["ant", "bee"], ["moth", "wasp"]),
}


@pytest.mark.parametrize("child, first, second", list(TWO_TURNS.values()), ids=list(TWO_TURNS))
def test_resume_from_an_older_interrupt_resumes_the_subgraph_where_that_interrupt_left_it(engine_store, child, first,
                                                                                          second):
    graph = engine(fan_out(child), engine_store)
    thread = unique("fan")
    doubtful = ["bee", "wasp"]
    asked = graph.run(bx.RunConfig(thread_id=thread, input={"topics": first, "doubtful": doubtful}))
    graph.resume(thread, "fine")
    waiting = graph.run(bx.RunConfig(thread_id=thread, input={"topics": second, "doubtful": doubtful}))
    assert waiting.interrupted

    again = graph.resume_from(bx.RunConfig(thread_id=thread), asked.checkpoint_id, "yes")

    assert not again.interrupted
    assert again.output["summaries"] == [f"about {topic}, {'yes' if topic == 'bee' else 'fine'}" for topic in first]
    # The later turn's interrupt, now older than that branch, still resumes its own.
    later = graph.resume_from(bx.RunConfig(thread_id=thread), waiting.checkpoint_id, "no")
    assert later.output["summaries"][-len(second):] == [
        f"about {topic}, {'no' if topic == 'wasp' else 'fine'}" for topic in second]


class EarlierReleaseStore(DictCheckpointStore):
    """Keeps interrupt records as earlier releases wrote them: with no subgraph checkpoints named."""

    def save(self, checkpoint):
        interrupt = checkpoint.metadata.get("interrupt")
        if interrupt:
            interrupt.pop("subgraph_checkpoints", None)
            checkpoint.metadata = {**checkpoint.metadata, "interrupt": interrupt}
        super().save(checkpoint)


def test_an_interrupt_record_of_an_earlier_release_resumes_each_execution_from_its_latest_checkpoint():
    graph = engine(fan_out(VETTED), EarlierReleaseStore())
    thread = unique("fan")
    graph.run(bx.RunConfig(thread_id=thread, input={"topics": ["ant", "bee", "wasp"], "doubtful": ["bee", "wasp"]}))
    assert "subgraph_checkpoints" not in graph.get_state_history(thread, 1)[0].metadata["interrupt"]

    assert graph.resume(thread, "yes").output["summaries"] == ["about ant, fine", "about bee, yes", "about wasp, yes"]


# Subgraph nodes of one graph whose checkpoint threads could meet: an execution of "research"
# when a step runs it twice, a subgraph node inside "outer", or one inside such an execution.
@pytest.mark.parametrize("first, second", [
    ("research", "research/1"),
    ("outer", "outer/summarize"),
    ("outer", "outer/2/summarize"),
], ids=["execution", "inner-node", "inner-node-of-execution"])
def test_a_subgraph_node_named_inside_another_ones_threads_is_refused(first, second):
    parent = definition({first: research(CHILD), second: research(CHILD)}, chain(first, second),
                        {"topic": None, "summary": None})
    report = bx.validate(parent, registry())
    assert [(finding.code, finding.path, finding.witness) for finding in report.errors()] == [
        ("E4", f"nodes.{second}", second)]
    with pytest.raises(RuntimeError, match=f"E4 nodes.{second}: The name of subgraph node '{second}' lies inside "
                                           f"subgraph node '{first}'"):
        engine(parent)


@pytest.mark.parametrize("nodes", [
    {"research": research(CHILD), "research/1": "summarize"},
    {"research": research(CHILD), "research-1": research(CHILD)},
    {"research/1": research(CHILD), "research/10": research(CHILD)},
], ids=["not-a-subgraph", "no-separator", "siblings"])
def test_names_that_share_a_beginning_without_sharing_threads_compile(nodes):
    parent = definition(nodes, chain(*nodes), {"topic": None, "summary": None})
    assert not bx.validate(parent, registry()).errors()
