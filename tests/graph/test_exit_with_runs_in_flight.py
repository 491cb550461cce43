"""Python exiting while the engine works for it on every kind of thread must end the process
normally, every time: engine threads go on in C++ after Python has shut its door to them (a
governed run settles, saves and records without Python) while the process tears itself down.
What such an exit cuts short must leave stores that the next process opens and works on.

Each case starts EXITS processes (tests/fixtures/exit_workloads.py), a few at a time, that leave
with work in flight at a time of their own; a crash one exit in fifty shows up nearly always."""

import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from fixtures.exit_workloads import KINDS
from fixtures.model_server import ModelServer, ScriptedReply

WORKLOADS = Path(__file__).parents[1] / "fixtures" / "exit_workloads.py"
EXITS = 60
AT_ONCE = max(2, min(8, os.cpu_count() or 2))


@pytest.fixture(scope="module")
def model_server():
    """Answers each call after 0-5 ms, so that answers arrive all through an exit."""
    pace = random.Random(46)
    with ModelServer(responder=lambda request: ScriptedReply(text="Here.", delay_s=pace.uniform(0, 0.005))) as server:
        yield server


def run_child(*arguments, timeout=60):
    return subprocess.run([sys.executable, str(WORKLOADS), *map(str, arguments)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.timeout(300)  # the children start a few at a time; an MCP child starts a server too
@pytest.mark.parametrize("kind", KINDS)
def test_exit_with_work_in_flight_ends_normally_and_leaves_stores_to_resume(kind, model_server, tmp_path):
    source = model_server.descriptor_source()
    folders = [tmp_path / f"exit-{number}" for number in range(EXITS)]
    for folder in folders:
        folder.mkdir()

    with ThreadPoolExecutor(AT_ONCE) as children:
        exits = list(children.map(lambda seed: run_child(kind, folders[seed], source, seed), range(EXITS)))

    failed = [(done.returncode, done.stderr[-2000:]) for done in exits if (done.returncode, done.stderr) != (0, "")]
    assert not failed, f"{len(failed)} of {EXITS} exits failed; the first: {failed[0]}"
    assert all(done.stdout == "leaving\n" for done in exits)

    with ThreadPoolExecutor(AT_ONCE) as children:
        resumed = list(children.map(lambda share: run_child("resume", kind, source, *folders[share::AT_ONCE]),
                                    range(AT_ONCE)))
    assert [(done.returncode, done.stderr) for done in resumed] == [(0, "")] * AT_ONCE
    assert sum(int(done.stdout.split()[1]) for done in resumed) == EXITS
