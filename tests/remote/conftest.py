"""Real A2A agents of both wire dialects (tests/fixtures/a2a_agents.py).

`agent` runs each test once against each release of the official SDK, on agents shared by the
whole session; `start_agent` starts agents of a test's own, with command-line options."""

import pytest

from brindlax_engine import a2a
from fixtures.a2a_agents import start_agent as start

DIALECTS = {"1.0": a2a.WireDialect.V1_0, "0.3": a2a.WireDialect.V0_3}


@pytest.fixture(scope="session", params=list(DIALECTS), ids=lambda dialect: f"sdk-{dialect}")
def agent(request, tmp_path_factory):
    running = start(request.param, tmp_path_factory.mktemp("a2a-agent"))
    running.dialect = DIALECTS[request.param]
    yield running
    running.stop()


@pytest.fixture
def start_agent(tmp_path):
    """start_agent(dialect, *options): an agent that lives as long as the test."""
    started = []

    def start_one(dialect, *options):
        running = start(dialect, tmp_path / f"agent-{len(started)}", *options)
        running.dialect = DIALECTS[dialect]
        started.append(running)
        return running

    yield start_one
    for running in started:
        running.stop()


@pytest.fixture
def client(agent):
    return a2a.A2AClient(agent.url)
