"""A run's hold on its thread lasts exactly as long as the run: a hold whose run ended while its store
was down does not keep the thread from others; one store that stops answering keeps no other
store's holds from being renewed; and a run whose hold was taken over anyway stops before its next
node, tool or model call.

A PostgreSQL server that is down, or that stops answering, is a proxy in front of the test server
(fixtures.commit_answer_dropper); a SQLite file is locked by a connection of the test's own."""

import sqlite3
import subprocess
import threading
import time
import uuid
from contextlib import closing, contextmanager

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.commit_answer_dropper import Proxy
from fixtures.graphs import chain, definition, registry_of
from fixtures.model_server import ScriptedReply, ScriptedToolCall
from fixtures.python_tools import BlockingPoolTool

WAIT_S = 30  # what a run may take to reach a point the test waits for, on the busiest machine


@pytest.fixture
def proxy(postgres_dsn):
    proxy = Proxy(postgres_dsn)
    yield proxy
    proxy.stop()


def engine_of(store, **nodes):
    """An engine running `nodes` (name=function) one after another, keeping its checkpoints in `store`."""
    graph = definition({name: name for name in nodes}, chain(*nodes), {"note": None})
    return bx.GraphEngine.compile(graph, bx.NodeContext(), store, registry=registry_of(**nodes))


def postgres_hold(dsn, thread):
    """The thread's hold on the server of dsn: (holder, milliseconds until it expires); None when
    nobody holds it."""
    statement = ("SELECT holder, expires_at - (extract(epoch FROM clock_timestamp()) * 1000)::bigint "
                 "FROM brindlax_thread_holds WHERE thread_id = :'thread'")  # fmt: skip
    answer = subprocess.run(["psql", dsn, "-At", "-v", f"thread={thread}"], input=statement, check=True,
                            capture_output=True, text=True).stdout.strip()  # fmt: skip
    if not answer:
        return None
    holder, left = answer.split("|")
    return holder, int(left)


def sqlite_hold(path, thread):
    """The thread's hold in the SQLite file, as postgres_hold gives it."""
    with closing(sqlite3.connect(path)) as database:
        return database.execute(
            "SELECT holder, expires_at - CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER) "
            "FROM brindlax_thread_holds WHERE thread_id = ?", (thread,)).fetchone()  # fmt: skip


def run_ended_while_the_server_was_down(proxy):
    """A run through the proxy whose node ends by cutting its server off: its save and its hold's
    release both fail. Returns its thread."""
    engine = engine_of(bx.PostgresCheckpointStore(proxy.dsn, pool_size=1), cut=lambda input: proxy.tell("cut") or [])
    thread = f"cut-{uuid.uuid4().hex}"
    with pytest.raises(RuntimeError, match="PostgreSQL"):
        engine.run(bx.RunConfig(thread_id=thread))
    return thread


def test_a_hold_whose_run_ended_while_its_store_was_down_is_no_bar_to_another_run_of_its_process(proxy,
                                                                                                 postgres_dsn):  # fmt: skip
    thread = run_ended_while_the_server_was_down(proxy)
    assert postgres_hold(postgres_dsn, thread) is not None  # its release failed
    other = engine_of(bx.PostgresCheckpointStore(postgres_dsn, pool_size=1), cut=lambda input: [])
    other.update_state(thread, {"note": "free"})  # nothing runs the thread: not refused as running
    other.resume(thread)
    assert postgres_hold(postgres_dsn, thread) is None


def test_a_release_that_failed_is_made_as_soon_as_the_store_answers_again(proxy, postgres_dsn):
    thread = run_ended_while_the_server_was_down(proxy)
    proxy.tell("mend")
    deadline = time.monotonic() + 5  # the hold itself would last half a minute
    while postgres_hold(postgres_dsn, thread) is not None:
        assert time.monotonic() < deadline, "the failed release was never made again"
        time.sleep(0.05)


class HeldRun:
    """A run of `thread` on a Python thread of its own, by the engine make_engine(hold) makes, whose
    node `hold` stops it until go() lets it on; go() returns what the run raised, if anything."""

    def __init__(self, thread, make_engine):
        self.thread = thread
        self.inside, self.released, self.failure = threading.Event(), threading.Event(), None
        self.running = threading.Thread(target=self.run, args=(make_engine(self.hold),))
        self.running.start()
        assert self.inside.wait(WAIT_S)

    def hold(self, input):
        self.inside.set()
        self.released.wait(WAIT_S)
        return []

    def run(self, engine):
        try:
            engine.run(bx.RunConfig(thread_id=self.thread))
        except Exception as error:
            self.failure = error

    def go(self):
        self.released.set()
        self.running.join(WAIT_S)
        return self.failure


@contextmanager
def sqlite_locked(path):
    """Holds the SQLite file's write lock, as another process writing to it would."""
    with closing(sqlite3.connect(path, isolation_level=None)) as locker:
        locker.execute("BEGIN IMMEDIATE")
        try:
            yield locker
        finally:
            locker.execute("ROLLBACK")


def assert_kept(hold, holder):
    """The hold is still `holder`'s and has not expired."""
    assert hold[0] == holder and hold[1] > 0, hold


def renewed_once(hold):
    """Waits until renewals have kept the hold once (its time left grew), so that they have a
    connection of their own to the store by then."""
    first, deadline = hold()[1], time.monotonic() + WAIT_S
    while hold()[1] <= first:
        assert time.monotonic() < deadline, "the hold was never renewed"
        time.sleep(0.02)


@pytest.mark.parametrize("stuck", ["postgres", "sqlite"], ids=["postgres stops answering", "a sqlite file is locked"])
def test_a_store_that_stops_answering_keeps_no_other_stores_holds_from_being_renewed(stuck, proxy, postgres_dsn,
                                                                                     tmp_path):  # fmt: skip
    path = str(tmp_path / "holds.db")
    stores = {"postgres": bx.PostgresCheckpointStore(proxy.dsn, pool_size=1, thread_hold_seconds=1),
              "sqlite": bx.SqliteCheckpointStore(path, thread_hold_seconds=1)}  # fmt: skip
    runs = {kind: HeldRun(f"held-{uuid.uuid4().hex}", lambda hold, store=store: engine_of(store, hold=hold))
            for kind, store in stores.items()}  # fmt: skip
    holds = {"postgres": lambda: postgres_hold(postgres_dsn, runs["postgres"].thread),
             "sqlite": lambda: sqlite_hold(path, runs["sqlite"].thread)}  # fmt: skip
    holders = {kind: hold()[0] for kind, hold in holds.items()}
    try:
        if stuck == "postgres":
            renewed_once(holds["postgres"])  # the silent connection is then the renewals' too
            proxy.tell("stall")
            time.sleep(2.5)  # past two hold times
            assert_kept(holds["sqlite"](), holders["sqlite"])
            # Its own renewals gave the silent connection up and went on through a new one.
            assert_kept(holds["postgres"](), holders["postgres"])
            proxy.tell("cut")  # ends the run's own silent connection
            proxy.tell("mend")
        else:
            with sqlite_locked(path):
                time.sleep(2.5)
                assert_kept(holds["postgres"](), holders["postgres"])
    finally:
        failures = [run.go() for run in runs.values()]
    assert failures == [None, None]
    assert [hold() for hold in holds.values()] == [None, None]  # let go at their runs' ends


def take_over_while_locked(path, thread, locker):
    """With the file locked (the run's renewals fail), waits until the run's hold lapses, then takes
    it over as another process would, and lets the file go."""
    deadline = time.monotonic() + WAIT_S
    while locker.execute("SELECT expires_at > CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER) "
                         "FROM brindlax_thread_holds WHERE thread_id = ?", (thread,)).fetchone()[0]:  # fmt: skip
        assert time.monotonic() < deadline, "the hold never lapsed"
        time.sleep(0.02)
    locker.execute("UPDATE brindlax_thread_holds SET holder = 'another' WHERE thread_id = ?", (thread,))
    locker.execute("COMMIT")
    locker.execute("BEGIN IMMEDIATE")  # for the ROLLBACK on the way out


def test_a_run_whose_lapsed_hold_was_taken_over_stops_before_its_next_node_and_saves_nothing(tmp_path):
    path = str(tmp_path / "lost.db")
    store = bx.SqliteCheckpointStore(path, thread_hold_seconds=1)
    later = []
    run = HeldRun(f"lost-{uuid.uuid4().hex}",
                  lambda hold: engine_of(store, hold=hold, after=lambda input: later.append(1) or []))  # fmt: skip
    thread = run.thread
    history = [c.id for c in store.list(thread)]
    with sqlite_locked(path) as locker:
        take_over_while_locked(path, thread, locker)
    time.sleep(1)  # renewals, a third of a second apart, find the hold taken
    failure = run.go()
    assert isinstance(failure, bx.ThreadHoldLostError), failure
    assert isinstance(failure, bx.CheckpointConflictError)
    assert str(failure).startswith(f"Thread '{thread}' was taken over by another run or process after this run's "
                                   "hold on it lapsed")  # fmt: skip
    assert later == []
    assert [c.id for c in store.list(thread)] == history


def test_a_run_whose_lapsed_hold_was_taken_over_during_its_tool_does_not_ask_the_model_again(model_server,
                                                                                              tmp_path):  # fmt: skip
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "slow", "{}")]))
    path = str(tmp_path / "lost.db")
    slow = BlockingPoolTool()
    engine = agent(schema_provider(model_server), [slow], store=bx.SqliteCheckpointStore(path, thread_hold_seconds=1))
    thread = f"lost-{uuid.uuid4().hex}"
    failures = []
    running = threading.Thread(target=lambda: failures.append(pytest.raises(bx.ThreadHoldLostError, engine.run,
                                                                          asks("Go", thread_id=thread))))  # fmt: skip
    running.start()
    try:
        assert slow.started.wait(WAIT_S)
        with sqlite_locked(path) as locker:
            take_over_while_locked(path, thread, locker)
        time.sleep(1)  # renewals, a third of a second apart, find the hold taken
    finally:
        slow.released.set()
    running.join(WAIT_S)
    assert len(failures) == 1 and len(model_server.requests) == 1
