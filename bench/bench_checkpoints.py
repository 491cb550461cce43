"""Checkpoint cost per super-step for each store, against the same run with no store; what a
PostgreSQL save costs beside one prepared INSERT of as many bytes; and the memory the in-memory
store keeps per checkpoint of a 10-node chain.

The PostgreSQL rows run when BRINDLAX_TEST_POSTGRES_DSN names a server (scripts/postgres.sh starts
a throwaway one). The INSERT goes through libpq (ctypes), as the store's own statements do."""

import contextlib
import ctypes
import ctypes.util
import gc
import itertools
import os
import tempfile
import uuid
from pathlib import Path

import brindlax_engine as bx
from graphs import chain_engine
from heap import heap_in_use
from timing import best_of, sized

LENGTH = sized(50, 3)
SAVE_ROUNDS, SAVE_RUNS = sized(7, 1), sized(20, 2)  # of the warm saves' batches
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
        else:
            print("checkpoints: PostgreSQL skipped (set BRINDLAX_TEST_POSTGRES_DSN)")
    kept = kept_bytes_per_checkpoint()
    print(f"checkpoints: in memory, {kept / 1024:.2f} KiB kept per checkpoint of the 10-node chain (goal: 1 KiB)")


if __name__ == "__main__":
    main()
