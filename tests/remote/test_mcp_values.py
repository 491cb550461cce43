"""The submodule `mcp` itself and its plain values: MCPClientConfig with its timeout and headers,
the records that only the client makes, and MCPError."""

import datetime
import sys

import pytest

import brindlax_engine as bx
from brindlax_engine import mcp


def test_the_submodule_is_registered_under_the_package_path():
    assert sys.modules["brindlax_engine._brindlax.mcp"] is mcp
    assert mcp.__doc__.startswith("MCP (Model Context Protocol) client")
    assert issubclass(mcp.MCPError, RuntimeError)
    assert issubclass(mcp.MCPTool, bx.Tool)


def test_a_new_config_waits_thirty_seconds_and_sends_no_headers():
    config = mcp.MCPClientConfig()
    assert config.request_timeout == datetime.timedelta(seconds=30)
    assert config.headers == []


@pytest.mark.parametrize("value, stored", [
    (1.5, datetime.timedelta(milliseconds=1500)),
    (0.0019, datetime.timedelta(milliseconds=1)),
    (datetime.timedelta(microseconds=1999), datetime.timedelta(milliseconds=1)),
    (datetime.timedelta(days=2, seconds=3, microseconds=4000), datetime.timedelta(days=2, seconds=3, milliseconds=4)),
    (datetime.timedelta.max, datetime.timedelta.max - datetime.timedelta(microseconds=999)),
])
def test_request_timeout_keeps_whole_milliseconds(value, stored):
    config = mcp.MCPClientConfig()
    config.request_timeout = value
    assert config.request_timeout == stored


@pytest.mark.parametrize("value, error", [
    (5, TypeError),
    (True, TypeError),
    ("5", TypeError),
    (None, TypeError),
    (datetime.timedelta(microseconds=-1), ValueError),
    (-0.5, ValueError),
    (float("nan"), ValueError),
    (float("inf"), ValueError),
    (1e300, ValueError),
])
def test_request_timeout_refuses_what_is_no_duration_and_keeps_its_value(value, error):
    config = mcp.MCPClientConfig()
    with pytest.raises(error, match="request_timeout"):
        config.request_timeout = value
    assert config.request_timeout == datetime.timedelta(seconds=30)


def test_headers_read_as_a_new_list_and_are_replaced_whole():
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer secret"), ["X-Trace", "1"]]
    read = config.headers
    read.append(("X-Other", "2"))
    assert config.headers == [("Authorization", "Bearer secret"), ("X-Trace", "1")]
    config.headers = [("X-Only", "yes")]
    assert config.headers == [("X-Only", "yes")]


@pytest.mark.parametrize("headers", [[("name",)], [("name", 1)], [3]])
def test_headers_refuse_what_is_no_pair_of_strings(headers):
    config = mcp.MCPClientConfig()
    with pytest.raises(TypeError):
        config.headers = headers


@pytest.mark.parametrize("cls", [mcp.InitializeResult, mcp.ToolDefinition, mcp.ListToolsPage,
                                 mcp.CallToolResult, mcp.MCPTool])
def test_only_the_client_makes_results_and_tools(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


@pytest.mark.parametrize("arguments", [
    (42,),
    ([1, "two"],),
    ("http://127.0.0.1:1/mcp", None),
    ("http://127.0.0.1:1/mcp", "not a config"),
])
def test_a_client_is_made_from_a_url_a_url_and_a_config_or_an_argv(arguments):
    with pytest.raises(TypeError):
        mcp.MCPClient(*arguments)
