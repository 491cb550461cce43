"""Agent loops in 1, 2, 4 and 8 worker processes sharing one PostgreSQL server.

Each configuration serves THREADS conversations for TURNS turns. A turn is one run of the agent
loop (a user message, a model turn asking for a tool, the tool's answer, the model's answer) on a
thread that holds every earlier turn; turn k of thread t runs in worker (t + k) mod N, so with more
than one worker every turn resumes a thread that another process wrote last. A worker hands the
thread's next turn to the next worker as soon as its turn is saved, so no worker waits for the
others while it has a thread to serve; the throughput is turns per second over all of them, the
best of RUNS rounds that run each configuration once.

At the end every thread's history is read back and checked: each turn's four messages, once each,
in order (no lost or doubled step).

Needs BRINDLAX_TEST_POSTGRES_DSN (scripts/postgres.sh starts a throwaway server)."""

import multiprocessing
import os
import sys
import threading
import time
import uuid

from bench_agent_loop import Lookup, agent_loop

import brindlax_engine as bx
from timing import sized

WORKERS = sized((1, 2, 4, 8), (1, 2))
THREADS = sized(128, 4)
TURNS = sized(8, 2)
RUNS = sized(3, 1)


class Model(bx.GraphNode):
    """Asks for the "lookup" tool once per turn, then answers; the turn is read from the question."""

    def get_name(self):
        return "model"

    def run(self, input):
        history = input.state.get("messages")
        asked = history[-1] if history[-1]["role"] == "user" else history[-3]
        turn = asked["content"].rsplit(" ", 1)[1]
        if history[-1]["role"] == "user":
            call = {"id": f"call-{turn}", "name": "lookup", "arguments": '{"q": "x"}'}
            return [bx.ChannelWrite("messages", {"role": "assistant", "content": "", "tool_calls": [call]})]
        return [bx.ChannelWrite("messages", {"role": "assistant", "content": f"answer to {asked['content']}"})]


DEFINITION = agent_loop({"messages": {"reducer": "append", "default": []}})


def agent(dsn):
    registry = bx.GraphRegistry()
    registry.register_type("model", lambda name, config, ctx: Model())
    ctx = bx.NodeContext()
    ctx._pytools = [Lookup()]
    return bx.GraphEngine.compile(DEFINITION, ctx, bx.PostgresCheckpointStore(dsn, 1), registry)


def question(thread_id, turn):
    return f"question of {thread_id} in turn {turn}"


def expected_history(thread_id, turns):
    messages = []
    for turn in range(turns):
        call = {"id": f"call-{turn}", "name": "lookup", "arguments": '{"q": "x"}'}
        messages += [{"role": "user", "content": question(thread_id, turn)},
                     {"role": "assistant", "content": "", "tool_calls": [call]},
                     {"role": "tool", "content": "found", "tool_call_id": f"call-{turn}"},
                     {"role": "assistant", "content": f"answer to {question(thread_id, turn)}"}]
    return messages


def take_turn(engine, thread_id, turn):
    config = bx.RunConfig(thread_id=thread_id, resume_if_exists=True, max_steps=10,
                          input={"messages": [{"role": "user", "content": question(thread_id, turn)}]})
    result = engine.run(config)
    if result.execution_trace != ["model", "tools", "model"]:
        raise AssertionError(f"{thread_id} turn {turn}: {result.execution_trace}")


def worker(dsn, prefix, inboxes, index, ready, done):
    """Takes the turns handed to this worker, each thread's in order, and hands each thread's next
    turn to the worker that serves it."""
    try:
        engine = agent(dsn)
        workers = len(inboxes)
        turns = sum((thread + turn) % workers == index
                    for thread in range(THREADS) for turn in range(TURNS))
        ready.wait()
        for _ in range(turns):
            thread, turn = inboxes[index].get()
            take_turn(engine, f"{prefix}-{thread}", turn)
            if turn + 1 < TURNS:
                inboxes[(thread + turn + 1) % workers].put((thread, turn + 1))
    except BaseException:
        # The others may wait for a turn that never comes: the parent ends them.
        ready.abort()
        done.abort()
        raise
    done.wait()


def matches(actual, expected):
    """Whether each message holds what was expected of it (the engine may add fields)."""
    return len(actual) == len(expected) and all(
        all(message.get(key) == value for key, value in want.items())
        for message, want in zip(actual, expected))


def check_histories(dsn, prefix):
    engine = agent(dsn)
    for thread in range(THREADS):
        thread_id = f"{prefix}-{thread}"
        messages = engine.get_state(thread_id)["channels"]["messages"]["value"]
        expected = expected_history(thread_id, TURNS)
        if not matches(messages, expected):
            raise AssertionError(f"thread {thread}: {len(messages)} messages, not the {len(expected)} expected")


def turns_per_second(dsn, workers):
    prefix = f"{uuid.uuid4().hex}-{workers}"
    context = multiprocessing.get_context("spawn")
    inboxes = [context.SimpleQueue() for _ in range(workers)]
    for thread in range(THREADS):
        inboxes[thread % workers].put((thread, 0))
    ready = context.Barrier(workers + 1)
    done = context.Barrier(workers + 1)
    processes = [context.Process(target=worker, args=(dsn, prefix, inboxes, index, ready, done))
                 for index in range(workers)]
    for process in processes:
        process.start()
    try:
        ready.wait()  # every worker has compiled its engine and opened its store
        start = time.perf_counter()
        done.wait()
    except threading.BrokenBarrierError:
        for process in processes:
            process.terminate()
        raise SystemExit("a worker failed: see its traceback above") from None
    elapsed = time.perf_counter() - start
    for process in processes:
        process.join()
        if process.exitcode != 0:
            raise SystemExit(f"a worker failed (exit code {process.exitcode})")
    check_histories(dsn, prefix)
    return THREADS * TURNS / elapsed


def main() -> None:
    dsn = os.environ.get("BRINDLAX_TEST_POSTGRES_DSN")
    if not dsn:
        print("worker processes: skipped (set BRINDLAX_TEST_POSTGRES_DSN)")
        return
    counts = [int(arg) for arg in sys.argv[1:]] or WORKERS
    best = dict.fromkeys(counts, 0.0)
    for _ in range(RUNS):  # each configuration once per round, so load that comes and goes hits all
        for workers in counts:
            best[workers] = max(best[workers], turns_per_second(dsn, workers))
    one = best[counts[0]]
    for workers, rate in best.items():
        print(f"worker processes: {workers} on one PostgreSQL server, {rate:7.1f} turns/s "
              f"({rate / one:4.2f} x one worker), every history checked")


if __name__ == "__main__":
    main()
