"""A graph node that hands its work to a remote agent over A2A."""

import brindlax_engine as bx
from brindlax_engine import a2a
from fixtures.graphs import END, START, definition, registry_of


def test_a_node_delegates_to_the_remote_agent(agent):
    client = a2a.A2AClient(agent.url)

    def delegate(input):
        task = client.send_message(input.state.get("question"))
        return [bx.ChannelWrite("answer", task.artifacts[0].parts[0].text),
                bx.ChannelWrite("remote_task", task.id)]

    graph = definition({"delegate": "delegate"}, [(START, "delegate"), ("delegate", END)],
                       channels={"question": None, "answer": None, "remote_task": None})
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), registry=registry_of(delegate=delegate))
    engine.set_worker_count(2)
    results = [engine.run(bx.RunConfig(thread_id=f"ask-{n}", input={"question": f"question {n}"}))
               for n in range(3)]

    assert [result.output["answer"] for result in results] == [f"echo: question {n}" for n in range(3)]
    remote = client.get_task(results[0].output["remote_task"])
    assert remote.state == a2a.TaskState.Completed
