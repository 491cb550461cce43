"""A number beyond the range of a double (1e999999) from a peer or a stored text: a reader says
so in its own documented error, and an MCP server that sends one never ends the process."""

import subprocess
import sys
import textwrap

import pytest

import brindlax_engine as bx
from brindlax_engine import mcp
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer, mcp_answer, scripted_stdio_argv

HUGE = "1e999999"


def test_an_mcp_server_over_stdio_sending_one_leaves_the_process_alive():
    """Lines the client cannot read are dropped, and a reply it cannot read fails its call at
    once; the client, in a child process, lives on to make the next call."""
    argv = scripted_stdio_argv({
        "echo": [
            HUGE,
            f'{{"jsonrpc": "2.0", "method": "notifications/message", "params": {{"data": {HUGE}}}}}',
            '{"jsonrpc": "2.0", "id": {id}, "result": {"content": [{"type": "text", "text": "still here"}]}}',
        ],
        "huge": [f'{{"jsonrpc": "2.0", "id": {{id}}, "result": {{"n": {HUGE}}}}}'],
    })
    script = textwrap.dedent(f"""
        from datetime import timedelta
        from brindlax_engine import mcp

        client = mcp.MCPClient({argv!r})
        print(client.call_tool("echo")["content"][0]["text"], flush=True)
        try:
            client.call_tool("huge")
        except mcp.MCPError as error:
            print(error, flush=True)
        print(client.call_tool("echo")["content"][0]["text"], flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "still here",
        "The MCP server's answer to tools/call cannot be read: an MCP message is not valid JSON: "
        "it holds a number beyond the range of a double",
        "still here",
    ]


def test_an_mcp_server_over_http_sending_one_raises_mcp_error():
    def answer(message, headers):
        return Reply.text(f'{{"jsonrpc": "2.0", "id": {message["id"]}, "result": {{"n": {HUGE}}}}}')

    with ScriptedHttpServer(mcp_answer(answer)) as server:
        client = mcp.MCPClient(server.url)
        with pytest.raises(mcp.MCPError, match="answer to tools/call cannot be read: .*beyond the range of a double"):
            client.call_tool("echo")


CANONICAL_READERS = [
    "ContextEpoch", "ContextArtifact", "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceipt",
    "RuntimeHistoryRecord", "HookDefinition", "ProgramSource", "ProgramBundle", "ProgramVersion",
    "ProgramActivation", "ProgramResult",
]


@pytest.mark.parametrize("record", CANONICAL_READERS)
@pytest.mark.parametrize("text", [HUGE, f'{{"n": {HUGE}}}', f'{{"a": [1, -{HUGE}]}}'])
def test_a_canonical_reader_refuses_it_with_value_error(record, text):
    with pytest.raises(ValueError, match="a number beyond the range of a double"):
        getattr(bx, record).parse(text)
