"""The examples of docs/a2a.md, run against a real agent."""

from fixtures.docs_examples import run_example


def test_the_tour_discovers_sends_streams_and_reads_an_error(agent, capsys):
    names = run_example("a2a.md", "client = a2a.A2AClient(agent_url)", agent_url=agent.url)
    assert names["client"].wire_dialect() == agent.dialect
    assert names["task"].context_id
    assert "-32001" in capsys.readouterr().out


def test_the_delegating_node_answers_with_the_agents_words(agent):
    names = run_example("a2a.md", "class Delegate(bx.GraphNode)", agent_url=agent.url)
    assert names["result"].output["answer"] == "echo: What is A2A?"
