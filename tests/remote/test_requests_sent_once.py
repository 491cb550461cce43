"""A request a server read in full and answered by closing the connection is never sent again on
its own, also when it went out on a connection kept alive from an earlier request: the tool or the
agent's task may have run. The call fails with an error that says so, and the server saw it once."""

import pytest

from brindlax_engine import a2a, mcp
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, mcp_answer


def task(request_id):
    return {"jsonrpc": "2.0", "id": request_id, "result": {"task": {
        "id": "t-1", "contextId": "c-1", "status": {"state": "TASK_STATE_COMPLETED"}}}}


def tool_result(request_id):
    return {"jsonrpc": "2.0", "id": request_id, "result": {"content": [{"type": "text", "text": "done"}]}}


def answers_then_drops(answer, method):
    """Answers each request of `method` on a kept-alive connection, except the second, which it
    reads and drops. Any other request is answered as `answer` says."""
    seen = []

    def reply(message, headers):
        if message.get("method") != method:
            return answer(message, headers)
        seen.append(message)
        if len(seen) == 2:
            return Reply.nothing()
        return Reply.json(tool_result(message["id"]) if method == "tools/call" else task(message["id"]),
                          keep_alive=True)

    return reply


def over_mcp(server):
    client = mcp.MCPClient(server.url)
    client.call_tool("echo")
    client.call_tool("echo")


def over_a2a(server):
    client = a2a.A2AClient(server.url)
    client.set_timeout(10)
    client.send_message("first")
    client.send_message("second")


@pytest.mark.parametrize("method, make_server, call, error", [
    ("tools/call", lambda reply: ScriptedHttpServer(mcp_answer(reply)), over_mcp, mcp.MCPError),
    ("SendMessage", lambda reply: ScriptedHttpServer(reply, path="/"), over_a2a, RuntimeError),
], ids=["mcp tools/call", "a2a message/send"])
def test_a_dropped_request_on_a_kept_alive_connection_is_not_sent_again(method, make_server, call, error):
    with make_server(answers_then_drops(lambda message, headers: None, method)) as server:
        with pytest.raises(error, match="may have acted on it"):
            call(server)
    assert [message.get("method") for message, _ in server.received].count(method) == 2
