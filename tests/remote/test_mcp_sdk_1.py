"""The MCP client against a server of the official SDK's previous major (1.x, FastMCP), which
users still run: tests/fixtures/mcp_sdk_1/server.py, started over stdio by that SDK's own
environment (made by scripts/lib.sh)."""

import pytest

from brindlax_engine import mcp
from fixtures.mcp_sdk_1 import server_argv


@pytest.fixture(scope="module")
def client():
    client = mcp.MCPClient(server_argv())
    client.initialize()
    return client


def test_the_handshake_and_the_tool_list(client):
    result = client.get_initialize_result()
    assert result.protocol_version == "2025-11-25" and result.server_info["name"] == "brindlax-sdk-1"
    assert [tool.name for tool in client.get_tool_definitions()] == ["add", "fail", "ping_client"]


def test_calls_and_their_results(client):
    added = client.call_tool_result("add", {"a": 20, "b": 22})
    assert (added.is_error, added.structured_content) == (False, {"result": 42})
    failed = client.call_tool_result("fail", {"message": "no such city"})
    assert failed.is_error and "no such city" in failed.content[0]["text"]
    unknown = client.call_tool_result("no_such_tool")
    assert unknown.is_error and "Unknown tool" in unknown.content[0]["text"]


def test_a_ping_of_the_server_during_a_call_is_answered(client):
    assert client.call_tool("ping_client")["content"][0]["text"] == "pinged"
