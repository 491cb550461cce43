"""The MCP client over HTTP against servers that use what the protocol allows and the SDK's
servers do not show (tests/fixtures/mcp_scripted_servers.py): a reply stream that stays open
after its response, and requests of the server ahead of the response on that stream."""

import datetime

import pytest

from brindlax_engine import mcp
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, initialize_result, mcp_answer

PING = {"jsonrpc": "2.0", "id": "server-1", "method": "ping"}
ROOTS = {"jsonrpc": "2.0", "id": "server-2", "method": "roots/list"}


def result(request_id, text="done"):
    return {"jsonrpc": "2.0", "id": request_id, "result": {"content": [{"type": "text", "text": text}]}}


def client_of(server, seconds=10):
    config = mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(seconds=seconds)
    return mcp.MCPClient(server.url, config)


@pytest.mark.parametrize("asked", [[], [PING], [PING, ROOTS]], ids=["response alone", "ping first", "two requests first"])
def test_a_call_is_over_once_its_response_arrives_on_a_stream_left_open(asked):
    with ScriptedHttpServer(mcp_answer(
            lambda message, headers: Reply.events(*asked, result(message["id"]), keep_open=True))) as server:
        assert client_of(server).call_tool("echo")["content"][0]["text"] == "done"
        answers = [message for message, _ in server.received if str(message.get("id")).startswith("server-")]
    # The server's requests are answered at once, each in a POST of its own: they may arrive in any order.
    assert sorted(answers, key=lambda answer: answer["id"]) == [
        {"jsonrpc": "2.0", "id": "server-1", "result": {}},
        {"jsonrpc": "2.0", "id": "server-2", "error": {"code": -32601, "message": "Method not found: roots/list"}},
    ][:len(asked)]


def test_a_request_of_the_server_is_answered_while_its_stream_stays_open():
    """The server never answers the call, and never ends its stream: the ping is answered all the
    same, before the call times out."""
    with ScriptedHttpServer(mcp_answer(lambda message, headers: Reply.events(PING, keep_open=True))) as server:
        client = client_of(server, seconds=2)
        with pytest.raises(mcp.MCPError, match="timed out"):
            client.call_tool("echo")
        posted = [message for message, _ in server.received]
    assert {"jsonrpc": "2.0", "id": "server-1", "result": {}} in posted


def test_what_a_server_asks_in_its_reply_to_an_answer_is_not_answered():
    def answer(message, headers):
        if message.get("method") == "initialize":
            return Reply.json(initialize_result(message["id"]))
        if message.get("method") == "tools/call":
            return Reply.events(PING, result(message["id"]))
        if message.get("id") == "server-1":  # the client's answer to the ping
            return Reply.events(ROOTS)
        return None

    with ScriptedHttpServer(answer) as server:
        assert client_of(server).call_tool("echo")["content"][0]["text"] == "done"
        answered = [message.get("id") for message, _ in server.received if "method" not in message]
    assert answered == ["server-1"]
