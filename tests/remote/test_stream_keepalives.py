"""What a server sends into an event stream to keep an idle connection open is passed over: A2A
agents of both SDK releases and an MCP server of the official SDK, behind a proxy that puts
keep-alive events before, between and after their events (tests/fixtures/keepalive_proxy.py).
Only unnamed events and events named "message" or "error" carry the protocol's messages."""

import datetime
import json

import pytest

from brindlax_engine import a2a, mcp
from fixtures.a2a_agents import start_agent
from fixtures.keepalive_proxy import KeepAliveProxy
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, mcp_answer
from fixtures.mcp_servers import HttpServer

Type = a2a.StreamEvent.Type


def now():
    return datetime.datetime.now()


# What servers send to keep a connection open: sse-starlette 0.x (under the A2A SDK, which bounds
# no version of it) sends the first every 15 s; later releases send the comment.
KEEPALIVES = {
    "ping event with a timestamp": lambda: f"event: ping\r\ndata: {now()}\r\n\r\n",
    "ping event with JSON": lambda: 'event: ping\r\ndata: {"type": "ping"}\r\n\r\n',
    "comment": lambda: f": ping - {now()}\r\n\r\n",
    "event without data": lambda: "data:\r\n\r\n",
}


@pytest.fixture(scope="module", params=["1.0", "0.3"], ids=lambda dialect: f"sdk-{dialect}")
def agent_proxy(request, tmp_path_factory):
    """An agent whose card names the proxy in front of it as its endpoint."""
    with KeepAliveProxy() as proxy:
        agent = start_agent(request.param, tmp_path_factory.mktemp("agent"), "--rpc-url", proxy.origin + "/")
        proxy.upstream = agent.url
        with agent:
            yield proxy


@pytest.mark.parametrize("keepalive", list(KEEPALIVES))
def test_an_agents_stream_reads_alike_with_keepalives_around_its_events(agent_proxy, keepalive):
    agent_proxy.keepalive = KEEPALIVES[keepalive]
    before = agent_proxy.inserted
    events = []
    task = a2a.A2AClient(agent_proxy.origin).send_message_stream("stream me", events.append)
    assert [event.type for event in events] == [Type.Task, Type.StatusUpdate, Type.ArtifactUpdate,
                                                Type.StatusUpdate]
    assert (task.state, [part.text for part in task.artifacts[0].parts]) == (a2a.TaskState.Completed,
                                                                              ["echo: stream me"])
    assert agent_proxy.inserted - before >= len(events)  # one before each event, at least


@pytest.mark.parametrize("event", [
    lambda: f"data: {now()}\r\n\r\n",
    lambda: f"event: message\r\ndata: {now()}\r\n\r\n",
], ids=["unnamed", "named message"])
def test_an_event_of_the_protocol_that_is_not_json_is_an_error(agent_proxy, event):
    agent_proxy.keepalive = event
    with pytest.raises(RuntimeError, match="the answer to (SendStreamingMessage|message/stream) is not valid JSON: malformed"):
        a2a.A2AClient(agent_proxy.origin).send_message_stream("stream me", lambda event: None)


def test_an_agents_error_event_fails_the_stream():
    """The A2A JS SDK sends a failure that ends a stream as the JSON-RPC error in an event named
    "error"."""
    def answer(message, headers):
        working = {"jsonrpc": "2.0", "id": message["id"], "result": {"task": {
            "id": "t-1", "contextId": "c-1", "status": {"state": "TASK_STATE_WORKING"}}}}
        failed = {"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32603, "message": "it broke"}}
        return Reply([f"data: {json.dumps(working)}\n\n".encode(),
                      f"event: error\ndata: {json.dumps(failed)}\n\n".encode()], content_type="text/event-stream")

    with ScriptedHttpServer(answer, path="/") as server:
        with pytest.raises(a2a.A2ARpcError, match="with error -32603: it broke") as raised:
            a2a.A2AClient(server.url).send_message_stream("hello", lambda event: None)
    assert raised.value.code == -32603


@pytest.fixture(scope="module")
def mcp_proxy():
    with HttpServer() as server, KeepAliveProxy(server.origin) as proxy:
        yield proxy


@pytest.mark.parametrize("keepalive", list(KEEPALIVES))
@pytest.mark.parametrize("call, answer", [
    (("echo", {"text": "hi"}), "hi"),
    (("ask_client", {"what": "ping"}), "ping answered"),  # asked on the server's own stream
    (("ask_client", {"what": "elicit"}), "elicit refused: Method not found: elicitation/create"),
], ids=["answer", "request on the server's stream", "request in the call's stream"])
def test_an_mcp_servers_streams_read_alike_with_keepalives_around_their_events(mcp_proxy, keepalive, call, answer):
    mcp_proxy.keepalive = KEEPALIVES[keepalive]
    before = mcp_proxy.inserted
    client = mcp.MCPClient(mcp_proxy.origin + "/mcp")
    assert client.call_tool(*call)["content"][0]["text"] == answer
    assert mcp_proxy.inserted > before


def test_an_mcp_event_of_another_name_carries_no_message_even_when_it_holds_one():
    def reply(message, headers):
        asked = {"jsonrpc": "2.0", "id": "server-1", "method": "ping"}
        answer = {"jsonrpc": "2.0", "id": message["id"], "result": {"content": [{"type": "text", "text": "done"}]}}
        return Reply([f"event: ping\ndata: {json.dumps(asked)}\n\n".encode(),
                      f"event: message\ndata: {json.dumps(answer)}\n\n".encode()], content_type="text/event-stream")

    with ScriptedHttpServer(mcp_answer(reply)) as server:
        assert mcp.MCPClient(server.url).call_tool("echo")["content"][0]["text"] == "done"
        answers = [message for message, _ in server.received if message.get("id") == "server-1"]
    assert answers == []
