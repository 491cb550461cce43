"""Governed turns as a feed grows: a strict profile over SQLite stores invokes turns on a feed that
already holds 10 and 4,000 records, with the default settings (no token limit: the window is the
feed's whole history, as a graph thread's is), and again under a token limit that keeps each
turn's window to its newest history; each with hooks on requests and answers, and with hooks on
answers alone (a hook on requests is handed the whole window it watches, so its own cost grows
with the window). Then a turn of a graph thread, as an agent application makes it: an `llm_call`
on a thread whose state holds its conversation of that many messages (its feed holds the same), so
each turn sends all of it and the engine finds which of it the feed already holds; hooks on
answers. There the cost of governance is the governed turn minus the same turn on an engine
without governance, whose thread holds the same state: both pay the graph's own work on a long
state.

The model is a small asyncio server in a process of its own that answers at once. What a turn
costs beyond a plain call is the engine's governance: the feed's head, the window read from the
store, assembly, the hooks, the dispatch receipt, settlement and the history append. The plain
call is a `dispatch` of a request holding the same window (the feed's history and the new
message, prepared by the provider), measured in the same rounds as the turns and subtracted from
them.

Then reading a window of 4,000 records back (snapshot_history, then hydrate_records) is set beside
the floor of reading the same rows with a plain SQLite SELECT and json.loads of each.

Usage: bench_governed_turns.py [--rounds N] [records ...]; the smallest run is
`bench_governed_turns.py --rounds 1 10`."""

import argparse
import json
import multiprocessing
import shutil
import sqlite3
import sys
import tempfile
from pathlib import Path

import bench_model_calls  # noqa: E402

import brindlax_engine as bx
from timing import best_of, sized

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from fixtures import governed  # noqa: E402

SIZES = sized((10, 4_000), (10, 20))
ROUNDS = sized(15, 1)
LIMITS = (0, 400)  # no limit (the default), and a window of a few dozen records


def answer_hooks():
    """A hook runtime whose one hook says yes to every answer, and watches no request."""
    data = bx.HookDefinitionData()
    data.definition_id, data.phase, data.target_id = "answers", bx.HookPhase.AfterProviderResponse, "yes"
    return bx.create_hook_runtime([bx.HookDefinition.create(data)], {"yes": lambda input, event_type, data: None})


HOOKS = (("hooks on requests and answers", governed.silent_hooks), ("hooks on answers", answer_hooks))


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


def window_request(provider, context, limit, text):
    """A plain request holding what a turn of `text` would send now: the window it carries."""
    _, receipt = bx.RuntimeTurnAssembler(context, [], limit).assemble(
        provider, governed.OWNER, governed.epoch_over(context), governed.request(provider, text))
    carried = governed.history(context)[receipt.raw_from_sequence - 1:receipt.raw_through_sequence]
    return governed.request(provider, *[record.message for record in carried], text)


def seeded_folders(root, sizes):
    """A folder of stores for each size, its feed seeded with that many records."""
    folders = {}
    for records in sizes:
        folders[records] = Path(root) / f"seeded-{records}"
        folders[records].mkdir()
        seeded_stores(folders[records], records)  # closed again when dropped
    return folders


def turn_cost(provider, seeded, hooks, limit, rounds):
    """The best time of one governed turn on a copy of the `seeded` stores, and of a plain dispatch
    of a request holding the same window, measured in alternating rounds."""
    with tempfile.TemporaryDirectory() as folder:
        shutil.copytree(seeded, folder, dirs_exist_ok=True)
        context, receipts = governed.sqlite_stores(folder)
        profile = governed.strict_profile(provider, context, receipts, hooks(), max_input_tokens=limit)
        profile.invoke(governed.request(provider, "warm up"))  # checks the epoch's window once
        governed_turn = plain = float("inf")
        for turn in range(rounds):
            plain_request = window_request(provider, context, limit, "a plain call")
            turn_request = governed.request(provider, f"turn {turn}")
            plain = min(plain, best_of(1, lambda r=plain_request: provider.dispatch(provider.prepare(r))))
            governed_turn = min(governed_turn, best_of(1, lambda r=turn_request: profile.invoke(r)))
        return governed_turn, plain


def next_turn(thread, text):
    """A run of `thread` that adds `text` to the conversation its state holds."""
    config = governed.thread_run(thread, text)
    config.resume_if_exists = True
    return config


def thread_engine(provider, thread, conversation):
    """An engine of one `llm_call` whose `thread` holds `conversation` in its state."""
    engine = bx.GraphEngine.compile(governed.LLM_ONLY, bx.NodeContext(provider=provider, model=governed.MODEL),
                                    bx.InMemoryCheckpointStore(), None)
    engine.update_state(thread, {"messages": [{"role": role.lower(), "content": text} for role, text in conversation]})
    return engine


def thread_turn_cost(provider, seeded, rounds):
    """The best time of a turn of a governed graph thread that holds the `seeded` feed's
    conversation (in its state and in its feed), and of the same turn on an engine without
    governance, measured in alternating rounds."""
    with tempfile.TemporaryDirectory() as folder:
        shutil.copytree(seeded, folder, dirs_exist_ok=True)
        context, receipts = governed.sqlite_stores(folder)
        thread = "bench"
        conversation = governed.history_texts(context)
        for start in range(0, len(conversation), 500):
            governed.seed_history(context, *[text for _, text in conversation[start:start + 500]],
                                  feed_id=governed.thread_feed(thread))
        governed_engine, plain_engine = (thread_engine(provider, thread, conversation) for _ in range(2))
        governed.strict_profile(provider, context, receipts, answer_hooks()).attach(governed_engine)
        for engine in (governed_engine, plain_engine):
            engine.run(next_turn(thread, "warm up"))
        governed_run = plain_run = float("inf")
        for turn in range(rounds):
            plain_run = min(plain_run, best_of(1, lambda n=turn: plain_engine.run(next_turn(thread, f"turn {n}"))))
            governed_run = min(governed_run,
                               best_of(1, lambda n=turn: governed_engine.run(next_turn(thread, f"turn {n}"))))
        return governed_run, plain_run


def print_growth(setting, unit, measured, names):
    """Prints for each size a turn's time, its baseline's and their difference, then the difference
    at the largest size against the smallest. `measured` maps a size to (turn, baseline)."""
    turn_name, baseline_name, cost_name = names
    costs = {}
    for size, (turn, baseline) in measured.items():
        costs[size] = turn - baseline
        print(f"{setting}, {size:>5} {unit}: {turn_name} {turn * 1e3:7.2f} ms, {baseline_name} "
              f"{baseline * 1e3:6.2f} ms, {cost_name} {costs[size] * 1e3:6.2f} ms")
    small, large = min(costs), max(costs)
    if large != small:
        print(f"{setting}: {cost_name} at {large} {unit} / at {small}: {costs[large] / costs[small]:.2f} "
              f"(goal: 1.5 or less)")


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


def turn_costs(provider, sizes, rounds):
    with tempfile.TemporaryDirectory() as root:
        seeded = seeded_folders(root, sizes)
        for hooks_name, hooks in HOOKS:
            for limit in LIMITS:
                setting = f"{hooks_name}, " + (f"max_input_tokens {limit}" if limit else "no token limit")
                print_growth(setting, "records",
                             {records: turn_cost(provider, seeded[records], hooks, limit, rounds) for records in sizes},
                             ("governed turn", "plain dispatch of its window", "engine cost"))
        print_growth("graph thread, hooks on answers, no token limit", "messages",
                     {records: thread_turn_cost(provider, folder, rounds) for records, folder in seeded.items()},
                     ("governed turn", "the same turn ungoverned", "governance"))


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("--rounds", type=int, default=ROUNDS, help="turns measured per feed (best of)")
    arguments.add_argument("records", type=int, nargs="*", default=SIZES, help="records the feed holds")
    options = arguments.parse_args()

    forked = multiprocessing.get_context("fork")
    ports = forked.Queue()
    server = forked.Process(target=bench_model_calls.serve, args=(ports, 0), daemon=True)  # answers at once
    server.start()
    try:
        turn_costs(provider_for(ports.get(timeout=30)), options.records, options.rounds)
    finally:
        server.terminate()

    largest = max(options.records)
    read, snapshot, floor = window_reads(largest)
    print(f"window of {largest} records: snapshot_history {snapshot * 1e3:.2f} ms, snapshot + hydrate_records "
          f"{read * 1e3:.2f} ms; SELECT + json.loads {floor * 1e3:.2f} ms")
    print(f"snapshot + hydrate / floor: {read / floor:.2f} (goal: 3 or less)")


if __name__ == "__main__":
    main()
