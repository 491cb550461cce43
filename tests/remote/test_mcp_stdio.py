"""The MCP client over stdio, against an MCPServer of the official SDK that the client
starts as a child process: the handshake, paging, calls and their errors, concurrent calls, a
child that dies, and the end of the child with the client's session."""

import gc
import json
import subprocess
import sys
import textwrap

import pytest

from brindlax_engine import mcp
from fixtures.mcp_servers import StdioServer, all_tool_names, meet_from_threads, process_is_gone


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    return StdioServer(tmp_path_factory.mktemp("mcp-stdio"))


@pytest.fixture(scope="module")
def client(server):
    client = mcp.MCPClient(server.argv)
    client.initialize()
    return client


# -- the handshake


def test_initialize_makes_the_handshake_once(tmp_path):
    server = StdioServer(tmp_path)
    client = mcp.MCPClient(server.argv)
    assert not client.is_initialized()
    with pytest.raises(mcp.MCPError, match="not initialized"):
        client.get_initialize_result()

    assert client.initialize("test-agent") is True
    assert client.initialize("test-agent") is False
    assert client.is_initialized()

    server.wait_for(lambda m: m.get("method") == "notifications/initialized")
    methods = [m.get("method") for m in server.received()]
    assert methods.count("initialize") == 1 and methods.count("notifications/initialized") == 1
    offer = server.received()[0]["params"]
    assert offer["clientInfo"]["name"] == "test-agent"
    assert offer["protocolVersion"] == "2025-11-25" and offer["capabilities"] == {}


def test_the_initialize_result_says_what_the_server_is(client):
    result = client.get_initialize_result()
    assert result.protocol_version == "2025-11-25"
    assert result.server_info["name"] == "brindlax-test"
    assert result.instructions == "Tools for the brindlax tests."
    assert "tools" in result.capabilities
    assert result.raw["serverInfo"] == result.server_info


def test_a_first_request_makes_the_handshake_itself(tmp_path):
    server = StdioServer(tmp_path)
    client = mcp.MCPClient(server.argv)
    assert client.call_tool("echo", {"text": "hi"})["content"] == [{"type": "text", "text": "hi"}]
    assert client.is_initialized()
    assert client.get_initialize_result().protocol_version == "2025-11-25"
    assert server.received()[0]["params"]["clientInfo"]["name"] == "brindlax"


# -- tools and pages


def test_list_tools_reads_one_page_at_a_time(client):
    first = client.list_tools()
    assert [tool.name for tool in first.tools] == all_tool_names()[:10]
    assert first.next_cursor == "10"
    assert [tool.name for tool in client.list_tools(first.next_cursor).tools] == all_tool_names()[10:20]
    last = client.list_tools("30")
    assert last.next_cursor is None and len(last.tools) == len(all_tool_names()) + len(StdioServer.EXTRA) - 30


def test_get_tool_definitions_follows_every_page(client):
    names = [tool.name for tool in client.get_tool_definitions()]
    assert names == all_tool_names() + StdioServer.EXTRA


def test_an_unknown_cursor_is_a_json_rpc_error(client):
    with pytest.raises(mcp.MCPError, match=r"tools/list with error -32602: Unknown cursor 'bogus'"):
        client.list_tools("bogus")


def test_a_tool_definition_keeps_everything_the_server_said(client):
    add = next(tool for tool in client.list_tools().tools if tool.name == "add")
    assert add.title == "Add two integers"
    assert add.description == "Add two integers."
    assert add.input_schema["required"] == ["a", "b"]
    assert add.output_schema["properties"]["result"]["type"] == "integer"
    assert add.raw["name"] == "add" and add.meta == {}
    assert add.icons is None and add.execution is None


def test_page_tools_are_views_that_keep_their_page(client):
    tools = client.list_tools().tools
    gc.collect()
    assert tools[0].name == "add"
    assert tools[0].raw is not tools[0].raw


# -- calls


def test_call_tool_returns_the_raw_result(client):
    result = client.call_tool("add", {"a": 2, "b": 3})
    assert result == {"content": [{"type": "text", "text": "5"}], "structuredContent": {"result": 5},
                      "isError": False}


def test_call_tool_result_keeps_every_field(client):
    result = client.call_tool_result("add", {"a": 20, "b": 22})
    assert not result.is_error
    assert result.content == [{"type": "text", "text": "42"}]
    assert result.structured_content == {"result": 42}
    assert result.meta == {}
    assert result.raw["structuredContent"] == {"result": 42}
    assert result.content is not result.content


def test_a_tool_level_error_is_data(client):
    result = client.call_tool_result("fail", {"message": "no such city"})
    assert result.is_error
    assert "no such city" in result.content[0]["text"]
    assert result.structured_content is None


def test_a_json_rpc_error_of_a_call_raises_mcp_error(client):
    with pytest.raises(mcp.MCPError, match=r"tools/call with error -32042: URL elicitation required"):
        client.call_tool_result("needs_login")


@pytest.mark.parametrize("tool, call", [
    ("extra_00", lambda client, name: client.call_tool(name)),
    ("extra_01", lambda client, name: client.call_tool(name, None)),
    ("extra_02", lambda client, name: client.call_tool_result(name)),
    ("extra_03", lambda client, name: next(t for t in client.get_tools() if t.get_name() == name).execute_result()),
])
def test_no_arguments_arrive_as_an_empty_object(server, client, tool, call):
    call(client, tool)
    sent = server.wait_for(lambda m: m.get("method") == "tools/call" and m["params"]["name"] == tool)
    assert sent["params"]["arguments"] == {}


def test_arguments_convert_to_json(client):
    payload = {1: "one", "nested": {"list": [1, 2.5, None, True], "text": "\u00e9t\u00e9"}}
    result = client.call_tool_result("inspect", {"payload": payload})
    assert json.loads(result.content[0]["text"]) == {
        "payload": {"1": "one", "nested": {"list": [1, 2.5, None, True], "text": "\u00e9t\u00e9"}}}


def test_calls_from_many_threads_overlap(client):
    assert meet_from_threads(client, "threads") == ["met"] * 4


def test_a_chatty_server_never_blocks_on_its_error_output(client):
    assert client.call_tool("chatter", {"size": 1 << 20})["content"][0]["text"] == "said"


# -- tools as engine tools


def test_get_tools_hands_out_mcp_tools_in_the_servers_order(client):
    tools = client.get_tools()
    assert all(type(tool) is mcp.MCPTool for tool in tools)
    assert [tool.get_name() for tool in tools] == all_tool_names() + StdioServer.EXTRA
    definition = tools[0].get_definition()
    assert (definition.name, definition.description) == ("add", "Add two integers.")
    assert definition.parameters["required"] == ["a", "b"]


def test_a_tool_executes_directly_and_keeps_its_definition(client):
    tool = client.get_tools()[0]
    definition = tool.get_mcp_definition()
    assert tool.execute_result({"a": 1, "b": 1}).structured_content == {"result": 2}
    del tool
    gc.collect()
    assert definition.name == "add" and definition.title == "Add two integers"


# -- a child that ends


def test_a_child_that_dies_mid_call_fails_the_call_and_every_later_one(tmp_path):
    client = mcp.MCPClient(StdioServer(tmp_path).argv)
    with pytest.raises(mcp.MCPError, match=r"exited with status 3; its last error output: .*fatal: disk on fire"):
        client.call_tool("crash", {"message": "fatal: disk on fire"})
    with pytest.raises(mcp.MCPError, match="exited with status 3"):
        client.call_tool("echo", {"text": "still there?"})


def test_servers_that_end_at_once_in_a_host_that_ignores_sigchld_say_so():
    # The kernel reaps such a host's children as soon as they end, before a pidfd opened after the
    # start could find them: the server's own ending must still be what the host reports.
    script = textwrap.dedent("""
        import signal
        from brindlax_engine import mcp

        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        for _ in range(40):
            try:
                mcp.MCPClient(["/bin/sh", "-c", "echo out of order >&2"]).initialize()
            except mcp.MCPError as error:
                print(str(error).split('"')[-1].rstrip())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert set(done.stdout.splitlines()) <= {
        " exited with status 0; its last error output: out of order",
        " closed its output; its last error output: out of order"}, done.stdout


def test_the_child_and_what_it_started_end_with_the_last_owner_of_the_session(tmp_path):
    client = mcp.MCPClient(StdioServer(tmp_path).argv)
    pid = client.call_tool("pid")["structuredContent"]["result"]
    helper = client.call_tool("start_helper")["structuredContent"]["result"]
    tool = client.get_tools()[0]

    del client
    gc.collect()
    assert tool.execute_result({"a": 1, "b": 2}).structured_content == {"result": 3}

    del tool
    gc.collect()
    assert process_is_gone(pid), "the server was left running or unreaped"
    assert process_is_gone(helper), "a process the server started was left running"


def test_a_forked_process_neither_uses_nor_ends_the_parents_server(tmp_path):
    """The server and the session's I/O thread are the parent's: the child is refused, and its
    exit, which drops the client, leaves the server running for the parent."""
    script = textwrap.dedent(f"""
        import os, sys, warnings
        from brindlax_engine import mcp

        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: the case at hand
        client = mcp.MCPClient({StdioServer(tmp_path).argv!r})
        client.initialize()
        child = os.fork()
        if child == 0:
            try:
                client.call_tool("echo", {{"text": "from the child"}})
            except mcp.MCPError as refused:
                print("refused:", "a forked process needs a client of its own" in str(refused), flush=True)
            sys.exit(3)
        _, status = os.waitpid(child, 0)
        answer = client.call_tool("echo", {{"text": "parent"}})["content"][0]["text"]
        print("parent:", os.waitstatus_to_exitcode(status), answer, flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "refused: True\nparent: 3 parent\n"), done.stderr


@pytest.mark.parametrize("argv, error, message", [
    (["brindlax-no-such-program"], mcp.MCPError, "Cannot start the MCP server \"brindlax-no-such-program\": No such file"),
    ([], ValueError, "must name a program"),
    ([sys.executable, "-c", "pass\0"], ValueError, "NUL"),
])
def test_a_server_that_cannot_start_raises_at_once(argv, error, message):
    with pytest.raises(error, match=message):
        mcp.MCPClient(argv)


def test_a_tuple_is_an_argv_too(tmp_path):
    client = mcp.MCPClient(tuple(StdioServer(tmp_path).argv))
    assert client.call_tool("echo", {"text": "tuple"})["content"][0]["text"] == "tuple"
