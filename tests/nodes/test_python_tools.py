"""Python tools inside the engine's tool calls: inline on the engine thread, or for AsyncTool
tools on the process-wide tool pool; native tools shared with their cancellation checks.

Tools are called as graphs call them: a context's `_pytools` wrapped by GraphEngine.compile, and
a built-in "tool_dispatch" node answering an assistant turn (fixtures.python_tools.dispatch).
"""

import asyncio
import contextvars
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import warnings
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, schema_provider
from fixtures.model_server import ModelServer
from fixtures.python_tools import (
    Meter,
    PoolTool,
    Stopped,
    Tool,
    call,
    dispatch,
    dispatch_engine,
    raising,
    turn_asking_for,
)

PROBE = Path(__file__).resolve().parent.parent / "fixtures" / "tool_pool_probe.py"
tenant = contextvars.ContextVar("tenant", default="unset")


@pytest.mark.parametrize("tool_class, inline", [(Tool, True), (PoolTool, False)])
def test_a_tool_runs_inline_unless_it_is_an_async_tool(tool_class, inline):
    tool = tool_class(answer=lambda arguments: f"found {arguments['q']}")
    [answer] = dispatch([tool], [call("lookup", '{"q": "refund"}', "c1")])
    assert answer == {"role": "tool", "content": "found refund", "tool_call_id": "c1", "tool_name": "lookup",
                      "tool_status": "succeeded"}
    [(arguments, thread)] = tool.calls
    assert arguments == {"q": "refund"}
    # The engine loop of a synchronous run is the calling thread's.
    assert (thread == threading.get_ident()) is inline


@pytest.mark.parametrize("tool_class", [Tool, PoolTool], ids=["inline", "on the pool"])
@pytest.mark.parametrize("awaited", [False, True], ids=["run", "run_async"])
def test_a_tool_runs_in_the_callers_context_as_nodes_do(tool_class, awaited):
    engine = dispatch_engine([tool_class(answer=lambda arguments: tenant.get())])

    async def run_awaited(config):
        return await engine.run_async(config)

    def caller():
        tenant.set("acme")
        config = turn_asking_for([call("lookup")])
        result = asyncio.run(run_awaited(config)) if awaited else engine.run(config)
        return result.output["messages"][1]["content"]

    assert contextvars.copy_context().run(caller) == "acme"


@pytest.mark.parametrize("result", ["ok", b"ok", bytearray(b"ok")])
def test_a_result_may_be_str_bytes_or_bytearray(result):
    [answer] = dispatch([Tool(answer=lambda arguments: result)], [call("lookup")])
    assert answer["content"] == "ok"


class NoExecute:
    def get_name(self):
        return "lookup"

    def get_definition(self):
        return bx.ChatTool(name="lookup")


@pytest.mark.parametrize("tool_class", [Tool, PoolTool])
@pytest.mark.parametrize(
    "make_tool, reason",
    [
        (lambda cls: cls(answer=raising(ValueError("bad query"))), 'Tool "lookup" failed: ValueError: bad query'),
        (lambda cls: NoExecute(), "Tool \"lookup\" failed: AttributeError: 'NoExecute' object has no attribute"),
    ],
    ids=["raises", "no-execute"],
)
def test_a_failing_tool_is_answered_with_its_error(tool_class, make_tool, reason):
    [answer] = dispatch([make_tool(tool_class)], [call("lookup")])
    assert answer["tool_status"] == "failed"
    assert answer["content"].startswith(reason)
    assert "\nAt:" not in answer["content"]  # the model is told the error, not the traceback
    assert answer["tool_effect_uncertain"]  # it ran: what it did before failing is unknown


async def look_up(arguments):
    return "found"


@pytest.mark.parametrize("tool_class", [Tool, PoolTool], ids=["inline", "on the pool"])
@pytest.mark.parametrize(
    "result, reason",
    [
        (None, "Unable to cast Python instance of type <class 'NoneType'>: execute returned NoneType; it must "
               "return str, bytes or bytearray"),
        (42, "Unable to cast Python instance of type <class 'int'>: execute returned int; it must return str, bytes "
             "or bytearray"),
        ({"answer": "found"}, "Unable to cast Python instance of type <class 'dict'>: execute returned dict; it must "
                              "return str, bytes or bytearray"),
        (look_up, "Unable to cast Python instance of type <class 'coroutine'>: execute returned a coroutine; execute "
                  "must be a plain function; it runs on a worker thread"),
    ],
    ids=["none", "int", "dict", "coroutine"],
)
def test_a_tool_that_returns_no_text_is_answered_with_what_it_returned_and_what_it_must(tool_class, result, reason):
    answer = result if not callable(result) else None
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        [failed] = dispatch([tool_class(answer=result if callable(result) else lambda arguments: answer)],
                            [call("lookup")])
        gc.collect()
    assert (failed["tool_status"], failed["content"]) == ("failed", f'Tool "lookup" failed: {reason}')
    assert [str(warning.message) for warning in warned] == []  # a coroutine is closed, never left unawaited


class AsyncExecute(PoolTool):
    async def execute(self, arguments):
        return "found"


class BadName(Tool):
    def get_name(self):
        return 42


class DictDefinition(Tool):
    def get_definition(self):
        return {"name": "lookup"}


def test_a_tool_whose_execute_is_an_async_def_is_refused_when_it_is_handed_over():
    with pytest.raises(TypeError, match="execute is an async def, .*: execute must be a plain function; it runs on "
                                        "a worker thread$"):
        dispatch_engine([Tool(), AsyncExecute()])


def test_a_tool_whose_name_is_no_text_fails_the_dispatch_saying_what_it_returned():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>: "
                                           "get_name returned int; it must return str, bytes or bytearray$"):
        dispatch([BadName()], [call("lookup")])


def test_a_tool_whose_definition_is_no_chat_tool_is_refused_by_the_model_graph_saying_what_it_returned():
    with ModelServer() as server:
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'dict'>: "
                                               "get_definition returned dict; it must return a ChatTool$"):
            agent(schema_provider(server, "openai.chat"), [DictDefinition()])


@pytest.mark.parametrize("tool_class", [Tool, PoolTool], ids=["inline", "on the pool"])
def test_a_tools_exception_that_is_no_error_is_no_answer_but_ends_the_run_as_itself(tool_class):
    stop = Stopped("stop")
    with pytest.raises(Stopped) as stopped:
        dispatch([tool_class(answer=raising(stop))], [call("lookup")])
    assert stopped.value is stop


def test_an_unknown_tool_or_bad_arguments_are_answered_without_running_anything():
    tool = Tool()
    unknown, bad_arguments = dispatch([tool], [call("teleport"), call("lookup", "{oops")])
    assert (unknown["tool_status"], unknown["content"], unknown["tool_name"]) == (
        "failed", 'Unknown tool "teleport"', "teleport")
    assert bad_arguments["tool_status"] == "failed"
    assert bad_arguments["content"].startswith('The arguments of tool "lookup" are not JSON')
    assert "tool_effect_uncertain" not in unknown and "tool_effect_uncertain" not in bad_arguments
    assert tool.calls == []


def test_native_and_python_tools_mix_and_answer_in_call_order(engine_made):
    python_tool = PoolTool(name="python")
    answers = dispatch([engine_made.native_tool("native"), python_tool, Tool(name="inline")],
                       [call("inline"), call("native", '{"a": 1}'), call("python")])
    assert [(a["tool_name"], a["content"]) for a in answers] == [
        ("inline", "found"), ("native", 'native:{"a":1}'), ("python", "found")]


def test_without_the_async_tool_class_every_tool_runs_inline(monkeypatch):
    monkeypatch.delattr(bx, "AsyncTool")
    tool = PoolTool()
    dispatch([tool], [call("lookup")])
    assert tool.calls[0][1] == threading.get_ident()


def test_tools_must_be_iterable_and_none_is_no_tools():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        dispatch(42, [])
    [answer] = dispatch(None, [call("lookup")])
    assert answer["content"] == 'Unknown tool "lookup"'


def test_a_none_tool_fails_the_dispatch_when_it_is_asked_its_name():
    with pytest.raises(AttributeError, match="get_name") as raised:
        dispatch([None, Tool()], [call("lookup")])
    assert raised.value.node_name == "tools"


@pytest.mark.timeout(60)
def test_many_concurrent_calls_all_complete_and_async_tools_overlap():
    meter = Meter()
    pool_tools = [PoolTool(name=f"pool{i}", sleep_s=0.002, meter=meter) for i in range(8)]
    inline_tools = [Tool(name=f"inline{i}") for i in range(2)]
    calls = [call(tool.name, json.dumps({"n": n}), f"c{n}")
             for n, tool in enumerate((pool_tools + inline_tools) * 25)]
    answers = dispatch(pool_tools + inline_tools, calls)
    assert [a["tool_call_id"] for a in answers] == [c["id"] for c in calls]
    assert all(a["tool_status"] == "succeeded" for a in answers)
    assert meter.peak > 1  # calls of different AsyncTools run at once on the pool


def test_a_tool_that_cancels_the_run_stops_the_calls_not_yet_admitted():
    token = bx.CancelToken()
    canceller = Tool(name="cancel", answer=lambda arguments: token.cancel() or "cancelled")
    later = Tool(name="later")
    # The cancelling tool's own result is dropped too: the run it answered is over.
    with pytest.raises(RuntimeError, match="Run cancelled while node 'tools' ran its tools"):
        dispatch([canceller, later], [call("cancel"), call("later")], cancel_token=token)
    assert len(canceller.calls) == 1 and later.calls == []


class TestNativeToolCancellation:
    """A native tool that is not contextual runs between two checks of the run's token."""

    def test_a_live_token_or_none_lets_it_run(self, engine_made):
        tool, calls = engine_made.native_tool_that()
        assert engine_made.run_with_context(tool) == "ran"
        assert engine_made.run_with_context(tool, bx.CancelToken()) == "ran"
        assert calls() == 2

    def test_a_token_cancelled_before_keeps_it_from_running(self, engine_made):
        tool, calls = engine_made.native_tool_that()
        token = bx.CancelToken()
        token.cancel()
        with pytest.raises(RuntimeError, match="^brindlax: run cancelled \u2014 before tool execution$"):
            engine_made.run_with_context(tool, token)
        assert calls() == 0

    def test_a_token_cancelled_while_it_runs_discards_its_result(self, engine_made):
        token = bx.CancelToken()
        tool, calls = engine_made.native_tool_that(cancels=token)
        with pytest.raises(RuntimeError, match="^brindlax: run cancelled \u2014 after tool execution$"):
            engine_made.run_with_context(tool, token)
        assert calls() == 1

    def test_its_own_failure_wins_over_the_cancellation(self, engine_made):
        token = bx.CancelToken()
        tool, _ = engine_made.native_tool_that(cancels=token, fails_with="kaboom")
        with pytest.raises(RuntimeError, match="^kaboom$"):
            engine_made.run_with_context(tool, token)

    def test_a_contextual_native_tool_gets_the_context_and_no_checks(self, engine_made):
        tool = engine_made.contextual_native_tool()
        token = bx.CancelToken()
        token.cancel()
        assert engine_made.run_with_context(tool, token) == "cancelled token"
        assert engine_made.run_with_context(tool) == "no token"


@pytest.mark.parametrize(
    "setting, threads",
    [("8", 8), ("16abc", 16), (" 4", 4), ("+7", 7), ("1024", 1024), ("1025", 32), ("0", 32),
     ("-2", 32), ("abc", 32), ("0x10", 32), ("", 32), ("99999999999999999999999", 32), (None, 32)],
)
def test_the_pool_size_setting_is_read_like_strtol(engine_made, setting, threads):
    assert engine_made.tool_thread_count(setting) == threads


@pytest.mark.parametrize("setting, threads", [("3", 3), ("2000", 32), (None, 32)])
def test_the_pool_is_made_by_the_first_async_call_with_the_threads_the_environment_asks(setting, threads):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLAX_TOOL_THREADS"}
    if setting is not None:
        env["BRINDLAX_TOOL_THREADS"] = setting
    probe = subprocess.run([sys.executable, str(PROBE)], env=env,
                           capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    before, after_inline, after_pool, after_change = json.loads(probe.stdout)
    assert after_inline == before  # synchronous tools never make the pool
    assert after_pool - before == threads
    assert after_change == after_pool  # the setting is read once


def test_a_forked_process_gets_a_tool_pool_of_its_own():
    """The parent's pool threads do not come along: the child neither waits for them at exit nor
    sends its calls to them."""
    script = textwrap.dedent("""
        import os, sys, warnings
        from fixtures.python_tools import PoolTool, call, dispatch

        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: the case at hand
        ask = lambda: dispatch([PoolTool()], [call("lookup", '{"q": 1}', "c1")])[0]["content"]
        print("parent:", ask(), flush=True)
        child = os.fork()
        if child == 0:
            print("child:", ask(), flush=True)
            sys.exit(3)
        _, status = os.waitpid(child, 0)
        print("child exit:", os.waitstatus_to_exitcode(status), "parent again:", ask(), flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).parents[1], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "parent: found\nchild: found\nchild exit: 3 parent again: found\n", "")
