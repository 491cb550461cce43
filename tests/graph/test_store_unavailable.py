"""A store that cannot be reached fails a run with StoreUnavailableError, a RuntimeError of its own
that a service answers with 503 and a retry, apart from its own bugs (500) and from a busy thread
or a conflict (409): a PostgreSQL server that refuses connections or answers none, a SQLite file
that another process keeps locked past the store's wait, and a store written in Python that raises
the class itself (docs/services.md, "Answering a failed request").

A PostgreSQL server that is down or silent is a proxy in front of the test server
(fixtures.commit_answer_dropper)."""

import subprocess
import sys
import uuid

import pytest

import brindlax_engine as bx
from fixtures.checkpoint_stores import DictCheckpointStore
from fixtures.commit_answer_dropper import Proxy
from fixtures.graphs import chain, definition, registry_of

WAIT_S = 60  # what a process of the test may take to get going, on the busiest machine


@pytest.fixture
def proxy(postgres_dsn):
    proxy = Proxy(postgres_dsn)
    yield proxy
    proxy.stop()


def engine_of(store, step=lambda input: []):
    """An engine running one node, `step`, keeping its checkpoints in `store`."""
    graph = definition({"step": "step"}, chain("step"), {"note": None})
    return bx.GraphEngine.compile(graph, bx.NodeContext(), store, registry=registry_of(step=step))


def a_thread():
    return bx.RunConfig(thread_id=f"t-{uuid.uuid4().hex}")


def with_connect_timeout(dsn):
    """dsn, giving up a connection that the server has not answered within 2 seconds."""
    return f"{dsn}{'&' if '?' in dsn else '?'}connect_timeout=2"


# How the server goes away: the proxy ends, so that nothing listens on its port; or it drops its
# connections, then takes new ones and answers none of them.
OUTAGES = {
    "refuses connections": lambda proxy: proxy.stop(),
    "answers nothing": lambda proxy: proxy.tell("cut") or proxy.tell("hush"),
}


@pytest.mark.parametrize("when", ["before the run", "while its node runs"])
@pytest.mark.parametrize("outage", list(OUTAGES))
def test_a_postgres_server_that_cannot_be_reached_fails_the_run_as_unavailable(proxy, outage, when):
    def step(input):
        if when == "while its node runs":
            OUTAGES[outage](proxy)
        return []

    engine = engine_of(bx.PostgresCheckpointStore(with_connect_timeout(proxy.dsn), pool_size=1), step)
    if when == "before the run":
        OUTAGES[outage](proxy)
    with pytest.raises(RuntimeError, match="Could not connect to PostgreSQL") as raised:
        engine.run(a_thread())
    assert type(raised.value) is bx.StoreUnavailableError


LOCKER = """
import sqlite3, sys
database = sqlite3.connect(sys.argv[1], isolation_level=None)
database.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
"""


def test_a_sqlite_file_another_process_keeps_locked_fails_the_run_as_unavailable(tmp_path):
    path = str(tmp_path / "locked.db")
    engine = engine_of(bx.SqliteCheckpointStore(path))
    with subprocess.Popen([sys.executable, "-c", LOCKER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True) as locker:  # fmt: skip
        assert locker.stdout.readline() == "locked\n"
        try:
            # The store waits 10 seconds for the lock.
            with pytest.raises(RuntimeError, match="SQLite checkpoint store: .*database is locked") as raised:
                engine.run(a_thread())
        finally:
            locker.stdin.close()
    assert type(raised.value) is bx.StoreUnavailableError
    engine.run(a_thread())  # the lock gone, the store answers again


@pytest.mark.parametrize("method", ["hold_thread", "load_latest", "save"])
def test_a_python_store_raises_it_through_the_run_as_it_stands(method):
    unreachable = bx.StoreUnavailableError("Redis at cache:6379 did not answer")

    def fail(self, *args):
        raise unreachable

    store = type("UnreachableStore", (DictCheckpointStore,), {method: fail})()
    engine = engine_of(store)
    config = a_thread()
    config.resume_if_exists = True  # so that the run reads the thread first
    with pytest.raises(bx.StoreUnavailableError) as raised:
        engine.run(config)
    assert raised.value is unreachable


@pytest.mark.parametrize("refusal", [bx.ThreadBusyError, bx.CheckpointConflictError, bx.ThreadHoldLostError])
def test_a_busy_thread_or_a_conflict_is_never_taken_for_an_unreachable_store(refusal):
    # A handler answers these with 409, and an unreachable store with 503.
    assert not issubclass(refusal, bx.StoreUnavailableError)
    assert not issubclass(bx.StoreUnavailableError, refusal)
    assert issubclass(bx.StoreUnavailableError, RuntimeError)
