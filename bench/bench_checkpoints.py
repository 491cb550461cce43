"""Checkpoint cost per super-step for each store, against the same run with no store.

The PostgreSQL row runs when BRINDLAX_TEST_POSTGRES_DSN names a server (scripts/postgres.sh starts
a throwaway one)."""

import itertools
import os
import tempfile
from pathlib import Path

import brindlax_engine as bx
from graphs import chain_engine
from timing import best_of

LENGTH = 50


def per_step_ms(store):
    engine = chain_engine(LENGTH, store=store)
    threads = itertools.count()
    seconds = best_of(5, lambda: engine.run(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0},
                                                         max_steps=LENGTH + 5)))
    return seconds / LENGTH * 1e3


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
            cost = per_step_ms(store)
            print(f"checkpoints: {name} {cost:.3f} ms per step, ratio {cost / baseline:.1f} to no store")
        if not dsn:
            print("checkpoints: PostgreSQL skipped (set BRINDLAX_TEST_POSTGRES_DSN)")


if __name__ == "__main__":
    main()
