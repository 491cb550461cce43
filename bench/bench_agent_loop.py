"""An agent loop as the conversation grows: a model node and the built-in tool_dispatch, routed by
the built-in has_tool_calls condition, five rounds of one tool call each, checkpointed in memory,
on threads that already hold 10, 100, 1,000 and 10,000 messages.

The model is a Python node that answers at once and reads no history, so what grows with the
conversation is the engine's own work: the append reducer, the condition, tool_dispatch reading
the model's turn, the checkpoint of each step. A step's cost is the difference between a run of
100 rounds and a run of one (198 steps more), each on a new thread that holds the history already,
so the conversion of the run's input and output, which is once per run, drops out, and the
difference is long enough to stand well above the noise of either run.

The same loop then runs with durable checkpoints, in a SQLite file and (when
BRINDLAX_TEST_POSTGRES_DSN names a server) in PostgreSQL: a step's cost, and the bytes a step
writes, measured the same way (SQLite: the bytes this process hands to write calls, which are its
pages written to the journal and the file; PostgreSQL: the growth of the server's write-ahead log,
read with psql), beside the in-memory figure. Each run's tool calls carry its thread id, so no run
finds its values stored already by an earlier one.

A new turn on a thread that holds the history is timed too, one whose model answers at once, so
the turn is one step: what grows with the thread is the engine's own work before and around it
(reading the thread, checking its conversation for tool calls left unanswered, the checkpoints).

The same five rounds are also run without a store, given the history as the run's input and
the output read (how a stateless agent server calls the engine), beside the same run on a thread
that holds the history with its output read too: the difference is what passing the history in
costs; and the read of that run's output alone, beside json.loads of the same messages.

The state of a thread after such a run is read too, with get_state and with the channel values of
its latest checkpoint, beside reading the run's output (the same values), and with the heap a first
read of each leaves allocated: a read makes the caller's objects and keeps nothing.

Then a Python node reads the whole history with state.get("messages"), again and again within
one call (its first read converts the messages, the others reuse them, as reads in later steps
do); the best read is set beside building a list of the same, already converted messages."""

import gc
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

import brindlax_engine as bx
from heap import heap_in_use
from timing import best_of, sized

SIZES = sized((10, 100, 1_000, 10_000), (10,))
ROUNDS = 5
LONG = sized(100, ROUNDS)  # rounds of the long run that step costs are measured with


class Model(bx.GraphNode):
    """Asks for the "lookup" tool until it has asked `rounds` times, then answers."""

    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name

    def run(self, input):
        asked = input.state.get("asked")
        if asked >= input.state.get("rounds"):
            return [bx.ChannelWrite("messages", {"role": "assistant", "content": "done"})]
        call = {"id": f"call-{input.state.get('run')}-{asked}", "name": "lookup", "arguments": '{"q": "x"}'}
        return [bx.ChannelWrite("messages", {"role": "assistant", "content": "", "tool_calls": [call]}),
                bx.ChannelWrite("asked", asked + 1)]


class Reader(bx.GraphNode):
    """Times its reads of the whole history; best_read is the fastest."""

    def __init__(self, repeats):
        self.repeats = repeats
        self.best_read = None

    def get_name(self):
        return "reader"

    def run(self, input):
        self.best_read = best_of(self.repeats, lambda: input.state.get("messages"))
        return []


class Lookup:
    def get_name(self):
        return "lookup"

    def get_definition(self):
        return bx.ChatTool(name="lookup", description="Finds it", parameters={"type": "object"})

    def execute(self, arguments):
        return "found"


def agent_loop(channels):
    """The agent loop of a Python "model" node and the built-in tool dispatch, over `channels`."""
    return {
        "channels": channels,
        "nodes": {"model": {"type": "model"}, "tools": {"type": "tool_dispatch"}},
        "edges": [
            {"from": "__start__", "to": "model"},
            {"from": "model", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
            {"from": "tools", "to": "model"},
        ],
    }


DEFINITION = agent_loop({"messages": {"reducer": "append", "default": []}, "asked": {"default": 0},
                         "rounds": {"default": 0}, "run": {"default": ""}})


def history(size):
    """A conversation of `size` messages: user turns, tool calls and their answers."""
    messages = []
    for i in range(size):
        kind = i % 3
        if kind == 0:
            messages.append({"role": "user", "content": f"Question {i}: what is the weather like today?"})
        elif kind == 1:
            messages.append({"role": "assistant", "content": "", "tool_calls": [
                {"id": f"old-{i}", "name": "lookup", "arguments": '{"q": "weather"}'}]})
        else:
            messages.append({"role": "tool", "content": "Sunny, 21 degrees.", "tool_call_id": f"old-{i - 1}",
                             "tool_name": "lookup"})
    return messages


def agent(store):
    registry = bx.GraphRegistry()
    registry.register_type("model", lambda name, config, ctx: Model(name))
    ctx = bx.NodeContext()
    ctx._pytools = [Lookup()]
    return bx.GraphEngine.compile(DEFINITION, ctx, store, registry)


class Loop:
    """Runs the loop on fresh threads forked from one that holds the history."""

    def __init__(self, size, store=None):
        self.engine = agent(store or bx.InMemoryCheckpointStore())
        self.prefix = uuid.uuid4().hex  # a PostgreSQL database keeps the threads of earlier runs
        self.seed = f"{self.prefix}-seed"
        self.engine.update_state(self.seed, {"messages": history(size)})
        self.threads = itertools.count()

    def run(self, rounds):
        thread_id = f"{self.prefix}-{next(self.threads)}"
        self.engine.fork(self.seed, thread_id)
        config = bx.RunConfig(thread_id=thread_id, input={"asked": 0, "rounds": rounds, "run": thread_id},
                              resume_if_exists=True, max_steps=4 * LONG)
        result = self.engine.run(config)
        self.last_thread = thread_id
        assert result.execution_trace == ["model", "tools"] * rounds + ["model"], result.execution_trace
        return result

    def per_step(self, repeats):
        five = best_of(repeats, lambda: self.run(ROUNDS))
        one = best_of(repeats, lambda: self.run(1))
        long = best_of(repeats, lambda: self.run(LONG))
        return five, (long - one) / (2 * (LONG - 1))

    def bytes_per_step(self, written):
        """What a step writes, by the counter `written` (bytes so far)."""

        def run_counting(rounds):
            before = written()
            self.run(rounds)
            return written() - before

        one = run_counting(1)
        return (run_counting(LONG) - one) / (2 * (LONG - 1))


def new_turn(size, repeats):
    """The best new turn on a thread holding `size` messages (and the turns before it: two
    messages each), the model answering at once."""
    loop = Loop(size)
    config = bx.RunConfig(thread_id=loop.seed, input={"messages": [{"role": "user", "content": "And now?"}],
                                                      "asked": 0, "rounds": 0, "run": "turn"},
                          resume_if_exists=True)
    loop.engine.run(config)  # the thread's first turn, which reads what no turn has read
    return best_of(repeats, lambda: loop.engine.run(config))


def given_history(messages):
    """The configuration of a 5-round run given `messages` as its history."""
    return bx.RunConfig(input={"messages": messages, "asked": 0, "rounds": ROUNDS, "run": "given"},
                        max_steps=4 * ROUNDS)


def given_history_run(size, repeats):
    """The best 5-round run of a loop without a store, given the history as input, output read: how a
    stateless agent server calls the engine."""
    engine = agent(None)
    given = history(size)
    return best_of(repeats, lambda: engine.run(given_history(given)).output)


def output_read(size, repeats):
    """(the best read of `result.output` of the 5-round run given the history as input, the best
    `json.loads` of the same messages): each makes the messages' Python objects anew, and each
    timing frees the objects the previous one made."""
    given = history(size)
    result = agent(None).run(given_history(given))
    assert result.output["messages"][:size] == given
    text = json.dumps(given)
    return best_of(repeats, lambda: result.output), best_of(repeats, lambda: json.loads(text))


def heap_left_by(read):
    """The bytes of heap still allocated after `read()` and the freeing of what it returned."""
    gc.collect()
    before = heap_in_use()
    read()
    gc.collect()
    return heap_in_use() - before


def state_reads(size, repeats):
    """Reading the state of a thread holding `size` messages after a 5-round run: (the best
    get_state, the best channel_values of its latest checkpoint, the best read of the run's output,
    the heap a thread's first get_state left allocated, the same for channel_values). The two reads
    are of two histories, since threads forked from one seed share its messages."""
    by_state = Loop(size)
    by_state.run(ROUNDS)

    def state_read():
        return by_state.engine.get_state(by_state.last_thread)

    state_heap, state = heap_left_by(state_read), best_of(repeats, state_read)
    by_checkpoint = Loop(size)
    result = by_checkpoint.run(ROUNDS)
    latest = by_checkpoint.engine.get_state_history(by_checkpoint.last_thread, 1)[0]
    checkpoint_heap = heap_left_by(lambda: latest.channel_values)
    checkpoint = best_of(repeats, lambda: latest.channel_values)
    output = best_of(repeats, lambda: result.output)
    return state, checkpoint, output, state_heap, checkpoint_heap


def bytes_written_by_this_process():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("wchar:")).split()[1])


def postgres_wal_position(dsn):
    """A counter of the bytes the server has written to its log (its current log position)."""
    query = "SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '0/0')::bigint"
    answer = subprocess.run(["psql", dsn, "-Atqc", query], check=True, capture_output=True, text=True)
    return int(answer.stdout)


def durable_stores(folder):
    """name -> (a new store, its bytes-written counter)."""
    stores = {"SQLite": (lambda size: bx.SqliteCheckpointStore(str(Path(folder) / f"loop-{size}.db")),
                         bytes_written_by_this_process)}
    dsn = os.environ.get("BRINDLAX_TEST_POSTGRES_DSN")
    if dsn and shutil.which("psql"):
        stores["PostgreSQL"] = (lambda size: bx.PostgresCheckpointStore(dsn), lambda: postgres_wal_position(dsn))
    else:
        print("agent loop: PostgreSQL skipped (set BRINDLAX_TEST_POSTGRES_DSN and install psql)")
    return stores


def durable_steps(steps, repeats):
    with tempfile.TemporaryDirectory() as folder:
        for name, (make_store, written) in durable_stores(folder).items():
            first = None
            for size in SIZES:
                loop = Loop(size, make_store(size))
                _, step = loop.per_step(repeats)
                first = first or step
                step_bytes = loop.bytes_per_step(written)
                print(f"agent loop, {name}, {size:>6} messages: step {step * 1e3:6.3f} ms "
                      f"({step / first:4.2f} x at {SIZES[0]}, in memory {steps[size] * 1e6:5.1f} us), "
                      f"{step_bytes / 1024:7.1f} KiB written per step")


def best_read(size, repeats):
    """The reader node's best read of a history of `size` messages."""
    reader = Reader(repeats)
    registry = bx.GraphRegistry()
    registry.register_type("reader", lambda name, config, ctx: reader)
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"reader": {"type": "reader"}},
        "edges": [{"from": "__start__", "to": "reader"}, {"from": "reader", "to": "__end__"}],
    }
    engine = bx.GraphEngine.compile(definition, bx.NodeContext(), None, registry)
    engine.run(bx.RunConfig(input={"messages": history(size)}))
    return reader.best_read


def best_list(converted, repeats):
    """Building a list of values converted already: the baseline of a read."""
    return best_of(repeats, lambda: list(converted))


def main() -> None:
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    steps = {}
    for size in SIZES:
        loop = Loop(size)
        run_time, steps[size] = loop.per_step(repeats)
        held_read = best_of(repeats, lambda loop=loop: loop.run(ROUNDS).output)
        given = given_history_run(size, repeats)
        messages = history(size)
        json_trip = best_of(repeats, lambda messages=messages: json.loads(json.dumps(messages)))
        print(f"agent loop, {size:>6} messages: run of {ROUNDS} rounds {run_time * 1e3:7.2f} ms, "
              f"engine step {steps[size] * 1e6:6.1f} us; output read {held_read * 1e3:7.2f} ms; "
              f"the run given the history as input, output read, {given * 1e3:7.2f} ms "
              f"({given / held_read:4.2f} x the run on a thread holding it, output read; "
              f"json.loads(json.dumps()) of the messages {json_trip * 1e3:6.2f} ms)")
    print(f"agent loop: step at {SIZES[-1]:,} messages / step at {SIZES[0]} = {steps[SIZES[-1]] / steps[SIZES[0]]:.2f}")
    # Two passes over the sizes, the best of each kept: the first turns timed warm the process up.
    turns = {}
    for _ in range(sized(2, 1)):
        for size in SIZES:
            turns[size] = min(turns.get(size, float("inf")), new_turn(size, repeats * 5))
    for size, turn in turns.items():
        print(f"a new turn on a thread of {size:>6} messages: {turn * 1e6:6.1f} us ({turn / turns[SIZES[0]]:4.2f} x "
              f"at {SIZES[0]})")
    print(f"agent loop: new turn at {SIZES[-1]:,} messages / new turn at {SIZES[0]} = "
          f"{turns[SIZES[-1]] / turns[SIZES[0]]:.2f}")
    for size in SIZES:
        read, loads = output_read(size, repeats)
        print(f"reading the output of the run given {size:>6} messages: {read * 1e3:6.3f} ms "
              f"({read / size * 1e6:4.2f} us a message), json.loads of the messages {loads * 1e3:6.3f} ms, "
              f"ratio {read / loads:.2f}")
    for size in SIZES:
        state, checkpoint, output, state_heap, checkpoint_heap = state_reads(size, repeats)
        print(f"reading the state of a thread holding {size:>6} messages: get_state {state * 1e3:6.3f} ms, "
              f"Checkpoint.channel_values {checkpoint * 1e3:6.3f} ms, the run's output {output * 1e3:6.3f} ms, "
              f"ratios {state / output:.2f} and {checkpoint / output:.2f}; heap left by a first read "
              f"{state_heap / 1024:7.1f} and {checkpoint_heap / 1024:7.1f} KiB")
    durable_steps(steps, max(3, repeats // 5))
    for size in SIZES:
        read = best_read(size, repeats * 10)
        baseline = best_list(history(size), repeats * 10)
        print(f"reading the whole history, {size:>6} messages: {read * 1e6:7.1f} us per read, "
              f"list of converted values {baseline * 1e6:6.1f} us, ratio {read / baseline:.2f}")


if __name__ == "__main__":
    main()
