"""What the MCP client holds of a reply over HTTP is bounded, one event of a stream or a JSON body
at 64 MiB, never how long a stream runs (tests/fixtures/mcp_scripted_servers.py serves what each
test scripts)."""

import json

import pytest

from brindlax_engine import mcp
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, mcp_answer

MiB = 1 << 20


def event(message) -> bytes:
    return f"event: message\ndata: {json.dumps(message)}\n\n".encode()


def result(request_id, text="done"):
    return {"jsonrpc": "2.0", "id": request_id, "result": {"content": [{"type": "text", "text": text}]}}


def log(text):
    return {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": text}}


def call_tool_of(answer_call):
    with ScriptedHttpServer(mcp_answer(answer_call)) as server:
        return mcp.MCPClient(server.url).call_tool("work")


def test_a_call_whose_stream_outgrows_every_bound_on_a_reply_succeeds():
    """A tool that logs as it works: 272 notifications, each followed by a comment of 1 MiB (read
    as quickly as a stream can be), then the result."""
    def answer(message, headers):
        step = event(log("a step done")) + b": " + b"x" * MiB + b"\n"
        return Reply([step] * 272 + [event(result(message["id"]))], content_type="text/event-stream")

    assert call_tool_of(answer)["content"][0]["text"] == "done"


@pytest.mark.parametrize("reply, expected", [
    (lambda request_id: Reply([event(result(request_id, "x" * (64 * MiB)))], content_type="text/event-stream"),
     "An event of the MCP server's stream is too large: The event stream sent a line longer than the limit "
     "of 67108864 bytes"),
    (lambda request_id: Reply.json(result(request_id, "x" * (64 * MiB))), "The MCP server's reply is larger than 64 MiB"),
], ids=["one event", "a json reply"])
def test_a_reply_past_its_bound_fails(reply, expected):
    with pytest.raises(mcp.MCPError) as raised:
        call_tool_of(lambda message, headers: reply(message["id"]))
    assert str(raised.value).endswith(expected)
