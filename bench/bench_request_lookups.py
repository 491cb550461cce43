"""What finding a request's turn costs as a thread's history grows, in each store.

A run that names its request (`RunConfig.request_id`) looks for it among its thread's checkpoints
before it writes anything (`CheckpointStore.load_latest_of_request`). The figures are the time of
one lookup in a thread of SHORT and of LONG checkpoints, each checkpoint naming a request of its
own: of the thread's first request (a retry many turns late) and of a request no checkpoint names
(what the first attempt of every request looks for); and the time of a one-node turn that names a
new request, on the same threads. Goal: each at LONG within 1.3 times the same at SHORT for the
engine stores (the database stores' indexes, the in-memory store's map). A store written in
Python without a `load_latest_of_request` of its own gets the engine's default, which reads the
history through `list`: its figures show how that grows.

PostgreSQL needs BRINDLAX_TEST_POSTGRES_DSN (its threads are left in that database's tables, under
names of their own)."""

import os
import sys
import tempfile
import uuid
from pathlib import Path

import brindlax_engine as bx
from graphs import chain_engine
from timing import best_of, sized

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from fixtures.checkpoint_stores import DictCheckpointStore  # noqa: E402

SHORT = 10
LONG = sized(10_000, 100)
LOOKUPS = sized(200, 2)
TURNS = sized(50, 2)
ROUNDS = sized(5, 1)
# The default reads the history through Python: fewer and shorter, or it would take minutes.
PYTHON_LONG = sized(1_000, 100)
PYTHON_LOOKUPS = sized(10, 2)


def filled_thread(store, length):
    """A thread of `length` checkpoints of the chain graph's state, checkpoint i naming request
    "r-i"; returns its id."""
    thread_id = f"lookups-{uuid.uuid4().hex}"
    parent = ""
    for i in range(length):
        checkpoint = bx.Checkpoint()
        checkpoint.id, checkpoint.thread_id, checkpoint.parent_id = bx.Checkpoint.generate_id(), thread_id, parent
        checkpoint.channel_values = {"count": i}
        checkpoint.metadata = {"request_id": f"r-{i}", "tasks": []}
        checkpoint.step = i
        store.save(checkpoint)
        parent = checkpoint.id
    return thread_id


def lookup_s(store, thread_id, request_id, lookups):
    return best_of(ROUNDS, lambda: [store.load_latest_of_request(thread_id, request_id)
                                    for _ in range(lookups)]) / lookups  # fmt: skip


def turn_s(engine, thread_id, turns):
    def named_turns():
        for _ in range(turns):
            engine.run(bx.RunConfig(thread_id=thread_id, input={}, resume_if_exists=True,
                                    request_id=uuid.uuid4().hex))  # fmt: skip

    return best_of(ROUNDS, named_turns) / turns


def figures(name, store, goal, long=LONG, lookups=LOOKUPS):
    threads = {length: filled_thread(store, length) for length in (SHORT, long)}
    engine = chain_engine(1, store=store)
    turns = min(TURNS, lookups)
    measured = {
        "a lookup of the thread's first request": {n: lookup_s(store, t, "r-0", lookups) for n, t in threads.items()},
        "a lookup of a request no checkpoint names": {n: lookup_s(store, t, "new", lookups)
                                                      for n, t in threads.items()},
        "a one-node turn naming a new request": {n: turn_s(engine, t, turns) for n, t in threads.items()},
    }
    for what, times in measured.items():
        print(f"request lookups: {name}, {what}: {times[SHORT] * 1e6:.1f} us at {SHORT} checkpoints, "
              f"{times[long] * 1e6:.1f} us at {long}: ratio {times[long] / times[SHORT]:.2f}{goal}")  # fmt: skip


def main():
    goal = "; goal: at most 1.3"
    figures("in memory", bx.InMemoryCheckpointStore(), goal)
    with tempfile.TemporaryDirectory() as folder:
        figures("SQLite", bx.SqliteCheckpointStore(str(Path(folder) / "lookups.db")), goal)
    dsn = os.environ.get("BRINDLAX_TEST_POSTGRES_DSN")
    if dsn:
        figures("PostgreSQL", bx.PostgresCheckpointStore(dsn, pool_size=2), goal)
    else:
        print("request lookups: PostgreSQL skipped (set BRINDLAX_TEST_POSTGRES_DSN)")
    figures("a Python store without load_latest_of_request", DictCheckpointStore(),
            " (the default reads the history)", PYTHON_LONG, PYTHON_LOOKUPS)


if __name__ == "__main__":
    main()
