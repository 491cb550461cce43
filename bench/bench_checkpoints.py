"""Checkpoint cost per super-step for each store, against the same run with no store; what a
PostgreSQL save costs beside one prepared INSERT of as many bytes; what a PostgreSQL save on
condition that no other writer moved the thread on (`save_if_latest`, as a run saves) costs beside
an unconditional `save`; and the memory the in-memory store keeps per checkpoint of a 10-node chain.

An agent's step comes after a model call of seconds, when the store's connections and their server
processes have been idle, so the PostgreSQL save is also measured one at a time, each after 100 ms
of idle, beside one prepared INSERT of as many bytes after as long; and so is a whole step: a chain
whose nodes each wait 100 ms (the GIL released, as a node waiting on a model) before writing, with
and without a PostgreSQL store. A step's own cost is the run's time less the nodes' measured waits,
per step: what a durable step costs is the difference.

The PostgreSQL rows run when BRINDLAX_TEST_POSTGRES_DSN names a server (scripts/postgres.sh starts
a throwaway one). The INSERT goes through libpq (ctypes), as the store's own statements do."""

import contextlib
import ctypes
import ctypes.util
import gc
import itertools
import os
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import brindlax_engine as bx
from graphs import chain_engine
from heap import heap_in_use
from timing import best_of, sized

LENGTH = sized(50, 3)
SAVE_ROUNDS, SAVE_RUNS = sized(7, 1), sized(20, 2)  # of the warm saves' batches
CHECKED_ROUNDS, CHECKED_SAVES = sized(25, 1), sized(200, 2)  # of the checked and unconditional saves' batches
IDLE_S = 0.1  # a model call's wait, short of its seconds
IDLE_ROUNDS = sized(15, 1)
IDLE_LENGTH = sized(5, 1)  # steps of the chain that waits before each step
KEPT_RUNS = sized(300, 3)  # runs of the 10-node chain whose checkpoints the memory figure counts


def run_chain(engine, thread_id, length):
    engine.run(bx.RunConfig(thread_id=thread_id, input={"count": 0}, max_steps=length + 5))


def per_step_ms(store, prefix=""):
    engine = chain_engine(LENGTH, store=store)
    threads = itertools.count()
    seconds = best_of(5, lambda: run_chain(engine, f"{prefix}t{next(threads)}", LENGTH))
    return seconds / LENGTH * 1e3


def kept_bytes_per_checkpoint():
    store = bx.InMemoryCheckpointStore()
    engine = chain_engine(10, store=store)
    for i in range(20):
        run_chain(engine, f"warm-{i}", 10)
    gc.collect()
    before = heap_in_use()
    for i in range(KEPT_RUNS):
        run_chain(engine, f"kept-{i}", 10)
    gc.collect()
    after = heap_in_use()
    return (after - before) / (KEPT_RUNS * len(store.list("kept-0", 1000)))


class Postgres:
    """A libpq connection of its own, for one prepared INSERT and a few questions."""

    def __init__(self, dsn):
        self.pq = ctypes.CDLL(ctypes.util.find_library("pq"))
        self.pq.PQconnectdb.restype = ctypes.c_void_p
        self.pq.PQexec.restype = ctypes.c_void_p
        self.pq.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.pq.PQprepare.restype = ctypes.c_void_p
        self.pq.PQprepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p]
        self.pq.PQexecPrepared.restype = ctypes.c_void_p
        self.pq.PQexecPrepared.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_int]
        self.pq.PQgetvalue.restype = ctypes.c_char_p
        self.pq.PQgetvalue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.pq.PQresultStatus.argtypes = [ctypes.c_void_p]
        self.pq.PQclear.argtypes = [ctypes.c_void_p]
        self.pq.PQntuples.argtypes = [ctypes.c_void_p]
        self.pq.PQnfields.argtypes = [ctypes.c_void_p]
        self.conn = self.pq.PQconnectdb(dsn.encode())

    def execute(self, statement):
        """The first column of the statement's first row, if it returns rows."""
        row = self.first_row(statement)
        return row[0] if row else None

    def first_row(self, statement):
        result = self.pq.PQexec(self.conn, statement.encode())
        status = self.pq.PQresultStatus(result)
        row = None
        if status == 2 and self.pq.PQntuples(result) > 0:  # PGRES_TUPLES_OK
            row = [self.pq.PQgetvalue(result, 0, column) for column in range(self.pq.PQnfields(result))]
        self.pq.PQclear(result)
        if status not in (1, 2):  # PGRES_COMMAND_OK, PGRES_TUPLES_OK
            raise RuntimeError(f"PostgreSQL: {statement} failed")
        return row

    def execute_prepared(self, name, values):
        result = self.pq.PQexecPrepared(self.conn, name.encode(), len(values), values, None, None, 0)
        status = self.pq.PQresultStatus(result)
        self.pq.PQclear(result)
        if status != 1:  # PGRES_COMMAND_OK
            raise RuntimeError(f"PostgreSQL: the prepared {name} failed")

    @contextlib.contextmanager
    def prepared_insert(self, size):
        """A function that runs one prepared INSERT of `size` bytes, each in a transaction of its own, `repeats`
        times, into a table that lives as long as the context."""
        table = f"bench_insert_{uuid.uuid4().hex}"
        self.execute(f"CREATE TABLE {table} (body TEXT NOT NULL)")
        try:
            self.pq.PQclear(self.pq.PQprepare(self.conn, table.encode(),
                                              f"INSERT INTO {table} (body) VALUES ($1)".encode(), 1, None))
            body = (ctypes.c_char_p * 1)(b"x" * size)

            def insert(repeats):
                for _ in range(repeats):
                    self.execute_prepared(table, body)

            yield insert
        finally:
            self.execute(f"DROP TABLE {table}")

    @contextlib.contextmanager
    def prepared_row_insert(self, prefix):
        """Like prepared_insert, for the newest checkpoint row of the threads named `prefix`...: each INSERT puts
        that row, under a new id that sorts after the others as the engine's do, into a copy of the checkpoint
        table with its indexes. This is what the save's own statement costs the server."""
        columns = ["id", "thread_id", "parent_id", "current_node", "next_nodes", "interrupt_phase", "barrier_state",
                   "channel_versions", "metadata", "channel_values", "step", "timestamp", "schema_version"]
        row = self.first_row(f"SELECT {', '.join(f'{c}::text' for c in columns)} FROM brindlax_checkpoints "
                             f"WHERE thread_id LIKE '{prefix}%' ORDER BY seq DESC LIMIT 1")
        table = f"bench_rows_{uuid.uuid4().hex}"
        self.execute(f"CREATE TABLE {table} (LIKE brindlax_checkpoints INCLUDING ALL)")
        try:
            placeholders = ", ".join(f"${k + 1}" for k in range(len(columns)))
            self.pq.PQclear(self.pq.PQprepare(self.conn, table.encode(), f"INSERT INTO {table} ({', '.join(columns)}) "
                                              f"VALUES ({placeholders})".encode(), len(columns), None))
            values = (ctypes.c_char_p * len(columns))(*row)
            ids = itertools.count()

            def insert(repeats):
                for _ in range(repeats):
                    values[0] = f"{prefix}-{next(ids):012d}".encode()
                    self.execute_prepared(table, values)

            yield insert
        finally:
            self.execute(f"DROP TABLE {table}")

    def bytes_per_checkpoint(self, prefix):
        """The bytes of a checkpoint of the threads named `prefix`...: its row (with the values kept in it),
        references and blobs."""
        rows = int(self.execute(f"SELECT COUNT(*) FROM brindlax_checkpoints WHERE thread_id LIKE '{prefix}%'"))
        written = int(self.execute(f"""
            SELECT (SELECT SUM(octet_length(c::text)) FROM brindlax_checkpoints c
                    WHERE thread_id LIKE '{prefix}%')
                 + (SELECT COALESCE(SUM(octet_length(r::text) + octet_length(b.value)), 0)
                    FROM brindlax_checkpoint_blobs r JOIN brindlax_checkpoints c ON c.id = r.checkpoint_id
                    JOIN brindlax_blobs b ON b.hash = r.blob_hash WHERE c.thread_id LIKE '{prefix}%')"""))
        return written / rows, rows


def postgres_save_against_insert(dsn, rounds=SAVE_ROUNDS, runs=SAVE_RUNS):
    """Batches of runs of the chain with the store, the same runs without one, and batches of as many INSERTs as
    the runs save take turns, so that all meet the same load on a busy machine and each batch starts as cold as
    the others; the best of each counts. A save is what a run with the store costs beyond one without."""
    store = bx.PostgresCheckpointStore(dsn)
    engine, bare_engine = chain_engine(LENGTH, store=store), chain_engine(LENGTH)
    prefix = uuid.uuid4().hex
    threads = itertools.count()
    run_chain(engine, f"{prefix}-warm", LENGTH)
    client = Postgres(dsn)
    size, saves_per_run = client.bytes_per_checkpoint(prefix)
    inserts = runs * saves_per_run

    def batch_of_runs(chain):
        for _ in range(runs):
            run_chain(chain, f"{prefix}-{next(threads)}", LENGTH)

    run_ms, bare_run_ms, insert_ms, row_ms = (float("inf"),) * 4
    with client.prepared_insert(round(size)) as insert, client.prepared_row_insert(prefix) as insert_row:
        for _ in range(rounds):
            run_ms = min(run_ms, best_of(1, lambda: batch_of_runs(engine)) * 1e3 / runs)
            bare_run_ms = min(bare_run_ms, best_of(1, lambda: batch_of_runs(bare_engine)) * 1e3 / runs)
            insert_ms = min(insert_ms, best_of(1, lambda: insert(inserts)) * 1e3 / inserts)
            row_ms = min(row_ms, best_of(1, lambda: insert_row(inserts)) * 1e3 / inserts)
    save_ms = (run_ms - bare_run_ms) / saves_per_run
    print(f"checkpoints: PostgreSQL save {save_ms:.3f} ms ({size:.0f} bytes), one prepared INSERT of as many "
          f"bytes {insert_ms:.3f} ms: the save runs at {insert_ms / save_ms:.2f} of the INSERT's speed (goal: 0.5); "
          f"the checkpoint's own row put by a bare client into a copy of its table {row_ms:.3f} ms: the save runs "
          f"at {row_ms / save_ms:.2f} of that INSERT's speed")


def postgres_checked_against_unconditional(dsn):
    """Batches of saves of the chain's last checkpoint (under a new id each time) on one thread: each checked
    against the one before (`save_if_latest`), or unconditional (`save`). One store with one connection, warm;
    the batches take turns, and the best of each counts. Each round's two batches meet about the same load, so
    the median of the rounds' ratios is given beside, for a machine whose load moves."""
    store = bx.PostgresCheckpointStore(dsn, pool_size=1)
    prefix = uuid.uuid4().hex
    run_chain(chain_engine(LENGTH, store=store), f"{prefix}-source", LENGTH)
    checkpoint = store.load_latest(f"{prefix}-source")
    rounds = itertools.count()

    def checked_batch():
        checkpoint.thread_id, latest = f"{prefix}-checked-{next(rounds)}", ""
        for _ in range(CHECKED_SAVES):
            checkpoint.id = bx.Checkpoint.generate_id()
            store.save_if_latest(checkpoint, latest)
            latest = checkpoint.id

    def unconditional_batch():
        checkpoint.thread_id = f"{prefix}-unconditional-{next(rounds)}"
        for _ in range(CHECKED_SAVES):
            checkpoint.id = bx.Checkpoint.generate_id()
            store.save(checkpoint)

    checked_batch(), unconditional_batch()  # every statement prepared, the server process warm
    checked, unconditional = [], []
    for _ in range(CHECKED_ROUNDS):
        checked.append(best_of(1, checked_batch) * 1e6 / CHECKED_SAVES)
        unconditional.append(best_of(1, unconditional_batch) * 1e6 / CHECKED_SAVES)
    paired = statistics.median(c / u for c, u in zip(checked, unconditional, strict=True))
    print(f"checkpoints: a warm PostgreSQL save on condition {min(checked):.1f} us, an unconditional one "
          f"{min(unconditional):.1f} us: ratio {min(checked) / min(unconditional):.2f} (goal: at most 1.15; "
          f"median of the rounds' ratios {paired:.2f})")


def after_idle(function):
    """The time of one call of `function` made after IDLE_S of idle."""
    time.sleep(IDLE_S)
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def best_and_median(times):
    return min(times) * 1e3, statistics.median(times) * 1e3


def postgres_save_after_idle(dsn):
    """One save of the chain's last checkpoint (under a new id each time) and one prepared INSERT of as
    many bytes, each after IDLE_S of idle, taking turns."""
    store = bx.PostgresCheckpointStore(dsn)
    prefix = uuid.uuid4().hex
    run_chain(chain_engine(LENGTH, store=store), f"{prefix}-idle", LENGTH)
    checkpoint = store.load_latest(f"{prefix}-idle")
    client = Postgres(dsn)
    size, _ = client.bytes_per_checkpoint(prefix)

    def save():
        checkpoint.id = bx.Checkpoint.generate_id()
        store.save(checkpoint)

    saves, inserts = [], []
    with client.prepared_insert(round(size)) as insert:
        insert(1)  # prepared and warm, as the store's own statements are
        for _ in range(IDLE_ROUNDS):
            saves.append(after_idle(save))
            inserts.append(after_idle(lambda: insert(1)))
    (save_ms, save_median), (insert_ms, insert_median) = best_and_median(saves), best_and_median(inserts)
    print(f"checkpoints: after {IDLE_S * 1e3:.0f} ms of idle, one PostgreSQL save {save_ms:.3f} ms (median "
          f"{save_median:.3f}), one prepared INSERT of as many bytes {insert_ms:.3f} ms (median {insert_median:.3f}): "
          f"the save runs at {insert_ms / save_ms:.2f} of the INSERT's speed (medians {insert_median / save_median:.2f})")


class Waits:
    """A step function that waits IDLE_S before adding one, and the waits it measured."""

    def __init__(self):
        self.waited = 0.0

    def __call__(self, value):
        start = time.perf_counter()
        time.sleep(IDLE_S)
        self.waited += time.perf_counter() - start
        return value + 1


def step_cost_after_idle(engine, waits, thread_id):
    """The run's time less its nodes' waits, per step."""
    waits.waited = 0.0
    start = time.perf_counter()
    run_chain(engine, thread_id, IDLE_LENGTH)
    return (time.perf_counter() - start - waits.waited) / IDLE_LENGTH


def durable_step_after_idle(dsn):
    """A step whose node waited IDLE_S first, with a PostgreSQL store and without one, taking turns."""
    waits = Waits()
    durable = chain_engine(IDLE_LENGTH, step=waits, store=bx.PostgresCheckpointStore(dsn))
    bare = chain_engine(IDLE_LENGTH, step=waits)
    prefix = uuid.uuid4().hex
    threads = itertools.count()
    durable_steps, bare_steps = [], []
    for _ in range(IDLE_ROUNDS):
        durable_steps.append(step_cost_after_idle(durable, waits, f"{prefix}-{next(threads)}"))
        bare_steps.append(step_cost_after_idle(bare, waits, f"{prefix}-{next(threads)}"))
    (durable_ms, durable_median), (bare_ms, bare_median) = best_and_median(durable_steps), best_and_median(bare_steps)
    print(f"checkpoints: a step after a {IDLE_S * 1e3:.0f} ms model call, the engine's own cost: with PostgreSQL "
          f"{durable_ms:.3f} ms (median {durable_median:.3f}), without a store {bare_ms:.3f} ms (median "
          f"{bare_median:.3f}): a durable step costs {durable_ms - bare_ms:.3f} ms more (medians "
          f"{durable_median - bare_median:.3f}), ratio {durable_ms / bare_ms:.1f} (medians "
          f"{durable_median / bare_median:.1f})")


def main() -> None:
    baseline = per_step_ms(None)
    print(f"checkpoints: no store {baseline:.3f} ms per step")
    with tempfile.TemporaryDirectory() as folder:
        stores = {"in memory": bx.InMemoryCheckpointStore(),
                  "SQLite file": bx.SqliteCheckpointStore(str(Path(folder) / "bench.db"))}
        dsn = os.environ.get("BRINDLAX_TEST_POSTGRES_DSN")
        if dsn:
            stores["PostgreSQL"] = bx.PostgresCheckpointStore(dsn)
        for name, store in stores.items():
            cost = per_step_ms(store, uuid.uuid4().hex)
            print(f"checkpoints: {name} {cost:.3f} ms per step, ratio {cost / baseline:.1f} to no store")
        if dsn:
            postgres_save_against_insert(dsn)
            postgres_checked_against_unconditional(dsn)
            postgres_save_after_idle(dsn)
            durable_step_after_idle(dsn)
        else:
            print("checkpoints: PostgreSQL skipped (set BRINDLAX_TEST_POSTGRES_DSN)")
    kept = kept_bytes_per_checkpoint()
    print(f"checkpoints: in memory, {kept / 1024:.2f} KiB kept per checkpoint of the 10-node chain (goal: 1 KiB)")


if __name__ == "__main__":
    main()
