"""Ctrl-C stops a blocking call of the module: a process waiting in one for a model answer that
takes a minute is sent SIGINT, and the call raises KeyboardInterrupt long before the answer would
come, after cancelling its work as its cancel token would. What the work leaves behind is what a
cancel leaves: a graph thread resumes from its last checkpoint, a governed dispatch stays pending
in the journal, a program run ends Cancelled and the host runs the next one, an MCP server is told
that the client stopped waiting (a call waiting for another thread's handshake stops and leaves that
handshake going), and every client goes on working.

The same holds when the signal arrives while the calling thread runs Python code for the engine
(a node, a synchronous tool, a program's node, a node that runs another engine, a hook's
callback): what the signal's handler raises there stops the call as itself, never as that code's
error."""

import signal
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.interrupted_calls import SLOW_S

FIXTURES = Path(__file__).parents[1] / "fixtures"
CALLS = FIXTURES / "interrupted_calls.py"
CODE = FIXTURES / "interrupted_python_code.py"

LEFT = {
    "run": "resumed ['model'] Answered.",
    "run_stream": "resumed ['model'] Answered.",
    "resume": "resumed ['model'] Answered.",
    "resume_from": "resumed ['model'] Answered.",
    "invoke": "journal pending",
    "program_run": "next Completed",
    "program_wait": "left Cancelled",
    "mcp_call": "notifications/cancelled, then after",
    "mcp_tool": "notifications/cancelled, then after",
    "mcp_handshake": "other handshake waiting, initialized False",
    "a2a_send": "next Completed",
}


@pytest.mark.parametrize("kind", LEFT)
def test_sigint_during_a_slow_call_raises_keyboard_interrupt_and_cancels_the_work(kind, tmp_path):
    child = subprocess.Popen([sys.executable, str(CALLS), kind, str(tmp_path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n", child.stderr.read()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=SLOW_S / 2)  # the answer would take SLOW_S
    finally:
        child.kill()
    assert (child.returncode, err) == (0, "")
    assert out.splitlines() == ["interrupted", LEFT[kind]]


# How often the code ran on the calling thread before the call raised (never again, nor retried),
# and what resuming the thread (or running the program again) gives. The model call beside the
# code would answer after SLOW_S: the run was cancelled, as by its token, and stopped waiting.
RESUMED = {
    "retried_node": "ran 1, resumed ['work'] done",
    "sync_tool": "ran 1, resumed ['tools'] found",
    "nested_engine": "ran 1, resumed ['outer'] done",
    "program_node": "ran 1, next Completed",
    "beside_a_model_call": "ran 1, resumed ['work', 'model'] done, Answered.",
    "hook_callback": "ran 1, resumed ['first', 'work'] done",
}


@pytest.mark.parametrize("stop", ["KeyboardInterrupt", "SystemExit", "Stopped"])
@pytest.mark.parametrize("case", RESUMED)
def test_a_signal_inside_python_code_the_engine_runs_stops_the_call_with_the_handlers_exception(case, stop):
    done = subprocess.run([sys.executable, str(CODE), case, stop], capture_output=True, text=True, timeout=SLOW_S)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == ["raised the handler's exception", RESUMED[case]]


SAVE = FIXTURES / "interrupted_save.py"
# What the run raises when it is stopped while the calling thread saves its first step: Ctrl-C
# stops it before the next step exactly as its token does, and the thread resumes from that step.
STOPPED_DURING_SAVE = {
    "sigint": "raised KeyboardInterrupt: ",
    "token": "raised RuntimeError: Run cancelled before super-step 2",
}


@pytest.mark.parametrize("workers", [0, 2])
@pytest.mark.parametrize("stop", STOPPED_DURING_SAVE)
def test_a_stop_during_a_long_save_stops_the_run_before_the_next_step(stop, workers, tmp_path):
    done = subprocess.run([sys.executable, str(SAVE), stop, str(workers), str(tmp_path)], capture_output=True,
                          text=True, timeout=SLOW_S)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [STOPPED_DURING_SAVE[stop], "second started: False, resumed ['second']"]
