"""What a turn costs the checkpoint store in durable writes and round trips, and what making a
PostgreSQL store costs in round trips.

A turn is a run with `resume_if_exists` on a thread that has checkpoints: it takes the thread's
hold, reads the thread, saves its input and each step, and lets the hold go. It needs three store
operations at the least (the read, the input's save, the step's save): the baseline is those three
calls made straight on the store, on a thread of their own. A turn that names its request
(`RunConfig.request_id`, a new one each turn, as every first attempt of a request is) looks for
the request in the same read, and is counted beside the turn that names none: the goal is no
fsync and no round trip more.

- SQLite: fsync and fdatasync calls per turn, counted by `strace -f -c` in a child process that
  makes TURNS turns of a one-node graph, less those of a child that makes none; and the context
  switches per turn of the child's threads, counted without strace (getrusage). Then the time of
  a turn against the baseline.
- PostgreSQL (BRINDLAX_TEST_POSTGRES_DSN): the store talks through the loopback proxy of
  tests/fixtures/postgres_wire_counter.py, which counts the times the client waits for the server
  (a Sync or a simple Query each); averaged over TURNS turns of a one-node graph and of a 10-node
  chain, on one thread, by a store of the default pool size. Then the proxy holds each of the
  server's answers back DELAY_S, as a far server's: the time of a turn, of the baseline and of
  making a store, over DELAY_S, is the number of round trips each waits for in a row.

strace missing or not allowed to trace (a container without ptrace) skips the fsync figures."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

import brindlax_engine as bx
from graphs import chain_engine
from timing import best_of, sized

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from fixtures.pgbouncer import dsn_at, server_of  # noqa: E402
from fixtures.postgres_wire_counter import WireCounter  # noqa: E402

TURNS = sized(50, 2)
ROUNDS = sized(5, 1)
DELAY_S = sized(0.02, 0.005)  # a far server's round trip
DELAYED_TURNS = sized(5, 1)


def turn(engine, thread_id, request_id=""):
    engine.run(bx.RunConfig(thread_id=thread_id, input={}, resume_if_exists=True, request_id=request_id))


def turns(engine, thread_id, count, named=False):
    """`count` turns; `named`: each names a request of its own."""
    for _ in range(count):
        turn(engine, thread_id, uuid.uuid4().hex if named else "")


def checkpoint_after(thread_id, latest=None):
    checkpoint = bx.Checkpoint()
    checkpoint.id = bx.Checkpoint.generate_id()
    checkpoint.thread_id = thread_id
    checkpoint.channel_values = latest.channel_values if latest else {"count": 0}
    checkpoint.parent_id = latest.id if latest else ""
    checkpoint.step = latest.step + 1 if latest else 0
    return checkpoint


def baseline_calls(store, thread_id):
    """The three store calls a turn needs at the least, on a thread whose first checkpoint exists."""

    def calls():
        latest = store.load_latest(thread_id)
        for _ in range(2):
            saved = checkpoint_after(thread_id, latest)
            store.save_if_latest(saved, latest.id)
            latest = saved

    return calls


def first_checkpoint(store, thread_id):
    store.save(checkpoint_after(thread_id))


# SQLite


def child_turns(path, count, named):
    """The child process: `count` turns of a one-node graph on a thread with a checkpoint, each
    naming a request of its own when `named`; prints the context switches of its threads during the
    turns."""
    engine = chain_engine(1, store=bx.SqliteCheckpointStore(path))
    turn(engine, "t")
    before = resource_switches()
    turns(engine, "t", count, named)
    print(f"switches {resource_switches() - before}")


def resource_switches():
    import resource

    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def fsyncs_of_child(folder, count, name, named=False):
    path = str(Path(folder) / f"{name}.db")
    summary = Path(folder) / f"{name}.strace"
    ran = subprocess.run(["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", str(summary), sys.executable,
                          __file__, "--child", path, str(count), "named" if named else "anonymous"],
                         capture_output=True, text=True)  # fmt: skip
    if ran.returncode != 0:
        return None
    calls = 0
    for line in summary.read_text().splitlines():
        fields = line.split()
        if fields and fields[-1] in ("fsync", "fdatasync"):
            calls += int(fields[3])
    return calls


def switches_of_child(folder, count):
    ran = subprocess.run([sys.executable, __file__, "--child", str(Path(folder) / "switches.db"), str(count),
                          "anonymous"], capture_output=True, text=True, check=True)  # fmt: skip
    return int(re.search(r"switches (\d+)", ran.stdout).group(1))


def sqlite_figures():
    with tempfile.TemporaryDirectory() as folder:
        if shutil.which("strace") is None:
            print("turn costs: SQLite fsyncs skipped (no strace)")
        else:
            none, many = fsyncs_of_child(folder, 0, "none"), fsyncs_of_child(folder, TURNS, "many")
            named = fsyncs_of_child(folder, TURNS, "named", named=True)
            if none is None or many is None or named is None:
                print("turn costs: SQLite fsyncs skipped (strace may not trace here)")
            else:
                print(f"turn costs: SQLite, one-node turn: {(many - none) / TURNS:.2f} fsyncs a turn "
                      f"(over {TURNS} turns; goal: at most 2.1)")  # fmt: skip
                print(f"turn costs: SQLite, one-node turn naming its request: {(named - none) / TURNS:.2f} fsyncs "
                      f"a turn (goal: as many as the turn that names none)")  # fmt: skip
        print(f"turn costs: SQLite, one-node turn: {switches_of_child(folder, TURNS) / TURNS:.2f} context switches "
              f"a turn")  # fmt: skip
        store = bx.SqliteCheckpointStore(str(Path(folder) / "timed.db"))
        engine = chain_engine(1, store=store)
        turn(engine, "timed")
        first_checkpoint(store, "baseline")
        turn_s = best_of(ROUNDS, lambda: turns(engine, "timed", TURNS)) / TURNS
        calls = baseline_calls(store, "baseline")
        baseline_s = best_of(ROUNDS, lambda: [calls() for _ in range(TURNS)]) / TURNS
        print(f"turn costs: SQLite, one-node turn {turn_s * 1e3:.3f} ms against its three store calls "
              f"{baseline_s * 1e3:.3f} ms: ratio {turn_s / baseline_s:.2f}")  # fmt: skip


# PostgreSQL


def postgres_figures(dsn):
    host, port, *_ = server_of(dsn)
    with WireCounter(host, port) as wire:
        through = dsn_at(dsn, wire.port)
        wire.reset()
        store = bx.PostgresCheckpointStore(through)
        made = wire.counts()
        print(f"turn costs: PostgreSQL, making a store of {store.pool_size} connections: "
              f"{made['exchanges']} exchanges and {made['connect_exchanges']} to connect, "
              f"at most {made['most_connecting']} connections opening at once")  # fmt: skip
        prefix = uuid.uuid4().hex
        first_checkpoint(store, f"{prefix}-baseline")
        calls = baseline_calls(store, f"{prefix}-baseline")
        calls()  # prepares the statements
        wire.reset()
        for _ in range(TURNS):
            calls()
        needed = wire.counts()["exchanges"] / TURNS
        print(f"turn costs: PostgreSQL, the three store calls a turn needs: {needed:.2f} round trips")
        for length in (1, 10):
            engine = chain_engine(length, store=store)
            thread_id = f"{prefix}-{length}"
            turn(engine, thread_id)
            wire.reset()
            turns(engine, thread_id, TURNS)
            per_turn = wire.counts()["exchanges"] / TURNS
            goal = f"; goal: at most those calls' {needed:.2f}" if length == 1 else ""
            print(f"turn costs: PostgreSQL, {length}-node turn: {per_turn:.2f} round trips a turn (over {TURNS} "
                  f"turns{goal})")  # fmt: skip
            if length == 1:
                turns(engine, thread_id, 1, named=True)  # prepares the lookup's statement
                wire.reset()
                turns(engine, thread_id, TURNS, named=True)
                named = wire.counts()["exchanges"] / TURNS
                print(f"turn costs: PostgreSQL, 1-node turn naming its request: {named:.2f} round trips a turn "
                      f"(goal: {per_turn:.2f}, as the turn that names none)")  # fmt: skip
        delayed(wire, store, through, prefix)


def delayed(wire, store, through, prefix):
    wire.delay(DELAY_S)
    try:
        made_s = best_of(1, lambda: bx.PostgresCheckpointStore(through))
        print(f"turn costs: PostgreSQL, making a store {made_s * 1e3:.0f} ms with {DELAY_S * 1e3:.0f} ms to the "
              f"server: {made_s / DELAY_S:.1f} round trips in a row")  # fmt: skip
        engine = chain_engine(1, store=store)
        turn_s = best_of(DELAYED_TURNS, lambda: turn(engine, f"{prefix}-1"))
        calls_s = best_of(DELAYED_TURNS, baseline_calls(store, f"{prefix}-baseline"))
        print(f"turn costs: PostgreSQL, one-node turn {turn_s * 1e3:.0f} ms with {DELAY_S * 1e3:.0f} ms to the "
              f"server ({turn_s / DELAY_S:.1f} round trips in a row), its three store calls {calls_s * 1e3:.0f} ms "
              f"({calls_s / DELAY_S:.1f}): ratio {turn_s / calls_s:.2f}")  # fmt: skip
    finally:
        wire.delay(0)


def main():
    sqlite_figures()
    dsn = os.environ.get("BRINDLAX_TEST_POSTGRES_DSN")
    if dsn:
        postgres_figures(dsn)
    else:
        print("turn costs: PostgreSQL skipped (set BRINDLAX_TEST_POSTGRES_DSN)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child_turns(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "named")
    else:
        main()
