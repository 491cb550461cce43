"""Governed turns as a feed grows: a strict profile over SQLite stores invokes turns on a feed that
already holds 10 and 4,000 records, under a token limit that keeps each turn's window to its newest
history, so every turn sends a request of about the same size.

The model is a small asyncio server in a process of its own that answers at once, so what a turn
costs beyond a plain call of the same provider is the engine's governance: the feed's head, the
window read from the store, assembly, the dispatch receipt, settlement and the history append. A
plain provider call of the same request, measured in the same run, is subtracted from the turn.

Then reading a window of 4,000 records back (snapshot_history, then hydrate_records) is set beside
the floor of reading the same rows with a plain SQLite SELECT and json.loads of each."""

import json
import multiprocessing
import sqlite3
import sys
import tempfile
from pathlib import Path

import bench_model_calls  # noqa: E402

import brindlax_engine as bx
from timing import best_of, sized

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from fixtures import governed  # noqa: E402

bench_model_calls.MODEL_DELAY_S = 0  # the model answers at once (the server process is forked)

SIZES = sized((10, 4_000), (10, 20))
TURNS = 15
MAX_INPUT_TOKENS = 400  # a window of a few dozen records


def provider_for(port):
    descriptor = bx.load_provider_descriptor(json.dumps({
        "version": 1, "id": "bench", "revision": 1, "family": "openai.chat",
        "base_url": f"http://127.0.0.1:{port}/v1"}))
    return bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-bench",
                                                                   default_timeout_ms=60_000))


def seeded_stores(folder, records):
    context, receipts = governed.sqlite_stores(folder)
    texts = [f"message {n}: " + "words " * 8 for n in range(records)]
    for start in range(0, records, 500):
        governed.seed_history(context, *texts[start:start + 500])
    return context, receipts


def turn_cost(provider, records):
    """The best time of one governed turn on a feed of `records` records, and of a plain call."""
    with tempfile.TemporaryDirectory() as folder:
        context, receipts = seeded_stores(folder, records)
        profile = governed.strict_profile(provider, context, receipts, max_input_tokens=MAX_INPUT_TOKENS)
        asked = iter(range(10**9))
        profile.invoke(governed.request(provider, "warm up"))  # checks the epoch's window once
        governed_turn = best_of(TURNS, lambda: profile.invoke(governed.request(provider, f"turn {next(asked)}")))
        plain = best_of(TURNS, lambda: provider.dispatch(provider.prepare(
            governed.request(provider, "a plain call"))))
        return governed_turn, plain


def window_reads(records):
    """The best time to read a window of `records` records through the store, and the floor."""
    with tempfile.TemporaryDirectory() as folder:
        context, _ = seeded_stores(folder, records)
        feed = governed.feed()

        def through_the_store():
            context.hydrate_records(context.snapshot_history(feed, 1, records))

        def floor():
            with sqlite3.connect(Path(folder) / "context.db") as database:
                rows = database.execute(
                    "SELECT record FROM brindlax_context_history WHERE owner_id = ? AND feed_id = ? "
                    "AND sequence BETWEEN 1 AND ? ORDER BY sequence", (governed.OWNER, governed.FEED, records))
                [json.loads(text) for (text,) in rows]

        snapshot = best_of(5, lambda: context.snapshot_history(feed, 1, records))
        return best_of(5, through_the_store), snapshot, best_of(5, floor)


def main():
    forked = multiprocessing.get_context("fork")
    ports = forked.Queue()
    server = forked.Process(target=bench_model_calls.serve, args=(ports,), daemon=True)
    server.start()
    try:
        provider = provider_for(ports.get(timeout=30))
        costs = {}
        for records in SIZES:
            governed_turn, plain = turn_cost(provider, records)
            costs[records] = governed_turn - plain
            print(f"feed of {records:>5} records: governed turn {governed_turn * 1e3:7.2f} ms, plain call "
                  f"{plain * 1e3:6.2f} ms, engine cost {costs[records] * 1e3:6.2f} ms")
        small, large = SIZES
        print(f"engine cost at {large} records / at {small}: {costs[large] / costs[small]:.2f} (goal: 1.5 or less)")
    finally:
        server.terminate()

    read, snapshot, floor = window_reads(SIZES[-1])
    print(f"window of {SIZES[-1]} records: snapshot_history {snapshot * 1e3:.2f} ms, snapshot + hydrate_records "
          f"{read * 1e3:.2f} ms; SELECT + json.loads {floor * 1e3:.2f} ms")
    print(f"snapshot + hydrate / floor: {read / floor:.2f} (goal: 3 or less)")


if __name__ == "__main__":
    main()
