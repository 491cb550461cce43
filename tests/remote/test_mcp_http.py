"""The MCP client over streamable HTTP, against an MCPServer of the official SDK served by
uvicorn on 127.0.0.1, answering with event streams and with single JSON bodies: the handshake and
its session, paging, calls and their errors, timeouts, concurrent calls, the configured headers
(never shown in errors), and what the client refuses."""

import datetime

import pytest

from brindlax_engine import mcp
from fixtures.mcp_servers import HttpServer, all_tool_names, free_port, meet_from_threads

SECRET = "sk-live-0123456789abcdef"


@pytest.fixture(scope="module", params=[False, True], ids=["event-stream", "json"])
def server(request):
    with HttpServer(json_response=request.param) as running:
        yield running


@pytest.fixture(scope="module")
def client(server):
    client = mcp.MCPClient(server.url)
    client.initialize()
    return client


def config(timeout=None, headers=()):
    made = mcp.MCPClientConfig()
    if timeout is not None:
        made.request_timeout = timeout
    made.headers = list(headers)
    return made


# -- the handshake and its session


def test_the_session_id_and_protocol_version_go_with_every_later_message(server):
    before = len(server.posted())
    client = mcp.MCPClient(server.url, config(headers=[("X-Trace", "abc")]))
    assert client.initialize("http-agent") is True
    client.call_tool("echo", {"text": "hi"})

    posted = server.posted()[before:]
    assert [body.get("method") for _, body in posted] == ["initialize", "notifications/initialized", "tools/call"]
    first, *later = [headers for headers, _ in posted]
    assert "mcp-session-id" not in first
    assert first["accept"] == "application/json, text/event-stream"
    assert first["content-type"] == "application/json"
    assert first["x-trace"] == "abc"
    session = later[0]["mcp-session-id"]
    assert session and all(headers["mcp-session-id"] == session for headers in later)
    assert all(headers["mcp-protocol-version"] == "2025-11-25" for headers in later)
    assert posted[0][1]["params"]["clientInfo"]["name"] == "http-agent"


def test_the_initialize_result_says_what_the_server_is(client):
    result = client.get_initialize_result()
    assert result.protocol_version == "2025-11-25"
    assert result.server_info["name"] == "brindlax-test"
    assert result.instructions == "Tools for the brindlax tests."


# -- tools, pages and calls


def test_every_page_of_tools_arrives_in_order(client):
    first = client.list_tools()
    assert first.next_cursor == "10"
    assert [tool.name for tool in client.get_tool_definitions()] == all_tool_names()


def test_calls_return_results_and_tool_errors_as_data(client):
    assert client.call_tool("add", {"a": 2, "b": 3})["structuredContent"] == {"result": 5}
    failed = client.call_tool_result("fail", {"message": "no such city"})
    assert failed.is_error and "no such city" in failed.content[0]["text"]


@pytest.mark.parametrize("call, message", [
    (lambda client: client.list_tools("bogus"), r"tools/list with error -32602: Unknown cursor 'bogus'"),
    (lambda client: client.call_tool("needs_login"), r"tools/call with error -32042: URL elicitation required"),
])
def test_json_rpc_errors_raise_mcp_error(client, call, message):
    with pytest.raises(mcp.MCPError, match=message):
        call(client)


def test_calls_from_many_threads_overlap(server):
    client = mcp.MCPClient(server.url)
    assert meet_from_threads(client, f"http-{id(server)}") == ["met"] * 4


def test_a_request_that_outlasts_its_timeout_fails_and_the_server_is_told(server):
    client = mcp.MCPClient(server.url, config(timeout=datetime.timedelta(milliseconds=300)))
    with pytest.raises(mcp.MCPError, match="The MCP request tools/call timed out after 300 ms"):
        client.call_tool("slow", {"seconds": 30})
    call = [body for body in server.received() if body.get("params", {}).get("name") == "slow"][-1]
    notice = server.wait_for(lambda m: m.get("method") == "notifications/cancelled"
                             and m["params"]["requestId"] == call["id"])
    assert notice["params"]["reason"]
    assert client.call_tool("echo", {"text": "still here"})["content"][0]["text"] == "still here"


def test_a_config_is_copied_into_the_client(server):
    made = config(headers=[("X-Tenant", "first")])
    client = mcp.MCPClient(server.url, made)
    made.headers = [("X-Tenant", "second")]
    client.call_tool("echo", {"text": "hi"})
    assert server.posted()[-1][0]["x-tenant"] == "first"


# -- requests of the server while a call runs


@pytest.mark.parametrize("what, answer", [
    ("ping", "ping answered"),
    ("roots", "roots refused: Method not found: roots/list"),
    ("elicit", "elicit refused: Method not found: elicitation/create"),
    ("sample", "sample refused: Method not found: sampling/createMessage"),
])
def test_a_request_of_the_server_is_answered_while_the_call_waits(server, what, answer):
    """ping and roots/list come on the server's own stream (a GET), the others within the call's
    stream."""
    if server.json_response and what in ("elicit", "sample"):
        pytest.skip("a server that answers with one JSON body has no stream for requests within a call")
    client = mcp.MCPClient(server.url, config(timeout=datetime.timedelta(seconds=15)))
    assert client.call_tool("ask_client", {"what": what})["content"][0]["text"] == answer


# -- errors, and the credentials they never show


def test_an_error_reply_is_reported_without_the_credentials_it_repeats(server):
    client = mcp.MCPClient(server.origin + "/unauthorized", config(headers=[("Authorization", f"Bearer {SECRET}")]))
    with pytest.raises(mcp.MCPError, match="HTTP 401: invalid credentials: ") as raised:
        client.initialize()
    assert SECRET not in str(raised.value) and "[redacted]" in str(raised.value)


def test_a_json_rpc_error_is_reported_without_the_credentials_it_repeats(server):
    key = "key-9876543210"
    client = mcp.MCPClient(server.url, config(headers=[("Authorization", f"Bearer {SECRET}"), ("X-Api-Key", key)]))
    with pytest.raises(mcp.MCPError, match=r"tools/call with error -32001: denied \[redacted\] with key \[redacted\]$") as raised:
        client.call_tool("deny")
    assert SECRET not in str(raised.value) and key not in str(raised.value)


def test_a_redirect_is_reported_not_followed(server):
    before = len(server.posted())
    client = mcp.MCPClient(server.origin + "/moved")
    with pytest.raises(mcp.MCPError, match=r"HTTP 307, a redirect to http://127\.0\.0\.1:\d+/mcp, which is not followed"):
        client.initialize()
    assert len(server.posted()) == before


def test_a_server_that_is_not_there_fails_the_call():
    client = mcp.MCPClient(f"http://127.0.0.1:{free_port()}/mcp")
    with pytest.raises(mcp.MCPError, match="The MCP request initialize failed: cannot connect"):
        client.initialize()
    assert not client.is_initialized()


@pytest.mark.parametrize("url, headers, message", [
    ("python", [], "must be an absolute http:// or https:// URL"),
    ("file:///etc/passwd", [], "must be an absolute http:// or https:// URL"),
    ("http://127.0.0.1:1/mcp", [("Bad Name", "x")], "must be an HTTP token"),
    ("http://127.0.0.1:1/mcp", [("Authorization", f"Bearer {SECRET}\r\nX-Injected: 1")], "line break"),
])
def test_what_no_http_request_may_carry_is_refused_at_once(url, headers, message):
    with pytest.raises(ValueError, match=message) as raised:
        mcp.MCPClient(url, config(headers=headers))
    assert SECRET not in str(raised.value)


def test_a_zero_timeout_is_refused(server):
    with pytest.raises(ValueError, match="at least one millisecond"):
        mcp.MCPClient(server.url, config(timeout=0.0))
