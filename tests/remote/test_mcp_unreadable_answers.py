"""An answer the MCP client cannot use fails its call at once with MCPError, over either
transport, instead of leaving the call to wait out its timeout; a notification the server does
not take in time is an MCPError too."""

import time

import pytest

from brindlax_engine import mcp
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, initialize_result, mcp_answer, scripted_stdio_argv

NESTED = "[" * 300 + "]" * 300
ANSWERS = {
    "no result": ('{"jsonrpc": "2.0", "id": {id}}', "with neither a result nor an error"),
    "too deep": ('{"jsonrpc": "2.0", "id": {id}, "result": ' + NESTED + "}",
                 "answer to tools/call cannot be read: .*nesting deeper than 256 levels"),
    "NUL in a string": ('{"jsonrpc": "2.0", "id": {id}, "result": {"text": "a{nul}b"}}',
                        "answer to tools/call cannot be read: .*contains a NUL byte"),
    "NUL after it": ('{"jsonrpc": "2.0", "id": {id}, "result": {}}{nul}', "contains a NUL byte"),
    "raw control character": ('{"jsonrpc": "2.0", "id": {id}, "result": {"text": "a\x01b"}}',
                              "answer to tools/call cannot be read: .*malformed at byte"),
}


@pytest.mark.parametrize("answer", list(ANSWERS))
def test_over_stdio(answer):
    line, message = ANSWERS[answer]
    client = mcp.MCPClient(scripted_stdio_argv({"echo": [line]}))
    with pytest.raises(mcp.MCPError, match=message):
        client.call_tool("echo")


@pytest.mark.parametrize("answer", list(ANSWERS))
def test_over_http(answer):
    line, message = ANSWERS[answer]

    def reply(request, headers):
        return Reply.events(line.replace("{id}", str(request["id"])).replace("{nul}", "\0"))

    with ScriptedHttpServer(mcp_answer(reply)) as server:
        with pytest.raises(mcp.MCPError, match=message):
            mcp.MCPClient(server.url).call_tool("echo")


def test_a_notification_the_server_does_not_take_in_time_is_an_mcp_error():
    def slow_to_take_notifications(message, headers):
        if message.get("method") == "initialize":
            return Reply.json(initialize_result(message["id"]))
        time.sleep(2)
        return None

    config = mcp.MCPClientConfig()
    config.request_timeout = 0.3
    with ScriptedHttpServer(slow_to_take_notifications) as server:
        client = mcp.MCPClient(server.url, config)
        with pytest.raises(mcp.MCPError, match=r"^The MCP notification notifications/initialized timed out after 300 ms$"):
            client.initialize()
