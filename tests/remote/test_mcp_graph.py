"""MCP tools in graphs: the agent loop's "tool_dispatch" node calls the tools of an MCPServer
(over stdio and over HTTP) that the loopback model chose, awaits them without holding its thread,
and stops waiting (and tells the server) when the run is cancelled."""

import threading

import pytest

import brindlax_engine as bx
from brindlax_engine import mcp
from fixtures.graphs import AGENT_LOOP
from fixtures.mcp_servers import HttpServer, StdioServer
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall
from fixtures.python_tools import Tool


@pytest.fixture(scope="module", params=["stdio", "http"])
def server(request, tmp_path_factory):
    if request.param == "stdio":
        yield StdioServer(tmp_path_factory.mktemp("mcp-graph"))
    else:
        with HttpServer() as running:
            yield running


@pytest.fixture(scope="module")
def client(server):
    return mcp.MCPClient(server.argv if isinstance(server, StdioServer) else server.url)


@pytest.fixture
def model():
    with ModelServer() as running:
        yield running


def agent(model, tools, python_tools=None):
    """MCP tools alone go to NodeContext(tools=...); mixed with Python tools, all to its _pytools."""
    descriptor = bx.load_provider_descriptor(model.descriptor_source("openai.chat"))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
    if python_tools is None:
        ctx = bx.NodeContext(provider=provider, model="loopback-model", tools=tools)
    else:
        ctx = bx.NodeContext(provider=provider, model="loopback-model")
        ctx._pytools = tools + python_tools
    return bx.GraphEngine.compile(AGENT_LOOP, ctx)


def asks(text, cancel_token=None):
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
    config.cancel_token = cancel_token
    return config


def tool_answers(result):
    return [(m["tool_name"], m["tool_status"], m["content"]) for m in result.output["messages"] if m["role"] == "tool"]


def test_the_model_calls_mcp_tools_beside_python_tools(model, client):
    model.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "add", '{"a": 2, "b": 40}'),
                                  ScriptedToolCall("call-2", "fail", '{"message": "no such city"}'),
                                  ScriptedToolCall("call-3", "weather", '{"city": "Oslo"}')]),
        ScriptedReply(text="The sum is 42."))
    engine = agent(model, client.get_tools(), [Tool("weather", answer=lambda arguments: "rain")])

    result = engine.run(asks("Add 2 and 40."))

    assert tool_answers(result) == [
        ("add", "succeeded", "42"),
        ("fail", "failed", 'Tool "fail" failed: Error executing tool fail: no such city'),
        ("weather", "succeeded", "rain"),
    ]
    offered = [tool["function"] for tool in model.requests[0].body["tools"]]
    add = next(tool for tool in offered if tool["name"] == "add")
    assert add["description"] == "Add two integers." and add["parameters"]["required"] == ["a", "b"]
    assert result.output["messages"][-1]["content"] == "The sum is 42."


def test_mcp_tools_of_the_context_and_python_tools_of_its_pytools_are_both_offered(model, client):
    model.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "add", '{"a": 2, "b": 40}'),
                                  ScriptedToolCall("call-2", "weather", '{"city": "Oslo"}')]),
        ScriptedReply(text="42, and rain."))
    descriptor = bx.load_provider_descriptor(model.descriptor_source("openai.chat"))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
    ctx = bx.NodeContext(provider=provider, model="loopback-model", tools=client.get_tools())
    ctx._pytools = [Tool("weather", answer=lambda arguments: "rain")]

    result = bx.GraphEngine.compile(AGENT_LOOP, ctx).run(asks("Add 2 and 40, and the weather?"))

    assert tool_answers(result) == [("add", "succeeded", "42"), ("weather", "succeeded", "rain")]
    offered = [tool["function"]["name"] for tool in model.requests[0].body["tools"]]
    assert "add" in offered and offered[-1] == "weather"


def test_a_tool_given_in_both_lists_is_refused_when_the_graph_compiles(client):
    ctx = bx.NodeContext(tools=client.get_tools())
    ctx._pytools = [Tool("echo")]
    with pytest.raises(ValueError, match=r"^Tool 'echo' is given twice, in NodeContext\(tools=...\) and in "
                                         r"ctx._pytools; give each tool once$"):
        bx.GraphEngine.compile(AGENT_LOOP, ctx)


def test_calls_of_one_turn_overlap_on_the_runs_single_thread(model, client):
    # Two calls of one tool that answer only once both are in progress. The engine has no worker
    # pool, so the run has one thread: a tool that held it while waiting would leave the other
    # call unstarted. The host lets the tool run reentrantly, as its docstring says.
    model.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "rendezvous", '{"key": "graph", "count": 2}'),
                                  ScriptedToolCall("call-2", "rendezvous", '{"key": "graph", "count": 2}')]),
        ScriptedReply(text="Both met."))
    engine = agent(model, client.get_tools())
    reentrant = bx.ToolExecutionPolicy()
    reentrant.concurrency = bx.ToolConcurrency.Reentrant
    policies = bx.ToolExecutionPolicyRegistry()
    policies.upsert("rendezvous", reentrant)
    engine.set_tool_execution_controller(bx.ToolExecutionController(policies))

    result = engine.run(asks("Meet."))

    assert tool_answers(result) == [("rendezvous", "succeeded", "met")] * 2


def test_cancelling_the_run_stops_the_wait_and_tells_the_server(model, server, client):
    model.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "slow", '{"seconds": 60}')]))
    engine = agent(model, client.get_tools())
    token = bx.CancelToken()
    outcome = {}

    def run():
        try:
            engine.run(asks("Wait.", cancel_token=token))
        except RuntimeError as error:
            outcome["error"] = error

    runner = threading.Thread(target=run)
    runner.start()
    call = server.wait_for(lambda m: m.get("method") == "tools/call" and m["params"]["name"] == "slow")
    token.cancel()
    runner.join(timeout=20)

    assert not runner.is_alive()
    assert "cancelled" in str(outcome["error"])
    notice = server.wait_for(lambda m: m.get("method") == "notifications/cancelled")
    assert notice["params"]["requestId"] == call["id"]
    assert len(model.requests) == 1
