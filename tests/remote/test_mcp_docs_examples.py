"""The examples of docs/mcp.md: the server it shows, started by the client it shows, and its tools
in an agent graph on the loopback model server."""

import brindlax_engine as bx
from fixtures.docs_examples import python_block, run_example
from fixtures.graphs import AGENT_LOOP
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall


def test_the_tour_starts_its_server_and_hands_its_tools_to_an_agent(tmp_path, monkeypatch):
    (tmp_path / "server.py").write_text(python_block("mcp.md", "MCPServer("))
    monkeypatch.chdir(tmp_path)
    names = run_example("mcp.md", "client.initialize(")
    assert names["result"].structured_content == {"result": 42}

    with ModelServer() as model:
        model.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("c1", "add", '{"a": 2, "b": 3}')]),
                      ScriptedReply(text="5."))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(model.descriptor_source()))
        names = run_example("mcp.md", "tools=client.get_tools()", client=names["client"], provider=provider,
                            agent_loop=AGENT_LOOP)
    tool_message = names["result"].output["messages"][2]
    assert (tool_message["tool_name"], tool_message["content"]) == ("add", "5")
