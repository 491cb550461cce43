"""Synchronous runs: graphs of every shape run their super-steps to the final state, on one worker
or on a pool; runs of one engine proceed at once from several Python threads; a cancel token
stops a run from another thread."""

import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.graphs import END, START, FunctionNode, chain, definition, documented_example

LOG = {"log": {"reducer": "append", "default": []}}


def say(name, config, ctx):
    """Appends its config's "value" (its name by default) to the log."""
    return FunctionNode(name, lambda input: [bx.ChannelWrite("log", config.get("value", name))])


def split(name, config, ctx):
    """Sends each of the "items" to "worker"."""
    return FunctionNode(name, lambda input: [bx.Send("worker", {"item": item}) for item in input.state.get("items")])


def worker(name, config, ctx):
    """Logs ten times the item its Send gave it."""
    return FunctionNode(name, lambda input: [bx.ChannelWrite("log", input.state.get("item") * 10)])


def jump(name, config, ctx):
    """Goes to config "to" by Command, logging the jump as the Command's update."""
    target = config["to"]
    return FunctionNode(name, lambda input: bx.Command(target, [bx.ChannelWrite("log", f"{name}->{target}")]))


def add(name, config, ctx):
    return FunctionNode(name, lambda input: [bx.ChannelWrite("total", config["amount"])])


def shapes_registry():
    registry = bx.GraphRegistry()
    for node_type in (say, split, worker, jump, add):
        registry.register_type(node_type.__name__, node_type)
    registry.register_reducer("sum", lambda current, incoming: current + incoming)
    return registry


# Each shape: (definition, input, max_steps, final state, execution trace).
SHAPES = {
    "chain": (definition({"a": "say", "b": "say", "c": "say"}, chain("a", "b", "c"), LOG),
              {}, 50, {"log": ["a", "b", "c"]}, ["a", "b", "c"]),
    "parallel branches with a reducer": (
        definition({"one": {"type": "add", "config": {"amount": 1}}, "two": {"type": "add", "config": {"amount": 2}}},
                   [(START, "one"), (START, "two"), ("one", END), ("two", END)],
                   {"total": {"reducer": "sum", "default": 10}}),
        {}, 50, {"total": 13}, ["one", "two"]),
    "conditional routing": (
        definition({"classify": "say", "billing": "say", "bug": "say"},
                   [(START, "classify"),
                    {"from": "classify", "condition": "route_channel", "routes": {"billing": "billing", "bug": "bug"}},
                    ("billing", END), ("bug", END)],
                   {**LOG, "route": None}),
        {"route": "bug"}, 50, {"log": ["classify", "bug"], "route": "bug"}, ["classify", "bug"]),
    "fan-out with Send": (
        definition({"split": "split", "worker": "worker", "done": "say"}, [(START, "split"), ("split", "done")],
                   {**LOG, "items": {"default": []}}),
        {"items": [1, 2, 3]}, 50, {"log": ["done", 10, 20, 30], "items": [1, 2, 3]},
        ["split", "done", "worker", "worker", "worker"]),
    "fan-in barrier": (
        definition({"a": "say", "b": "say", "b2": "say", "join": "say"},
                   [(START, "a"), (START, "b"), ("b", "b2"), {"from": ["a", "b2"], "to": "join"}, ("join", END)], LOG),
        {}, 50, {"log": ["a", "b", "b2", "join"]}, ["a", "b", "b2", "join"]),
    "Command goto and update": (
        definition({"a": {"type": "jump", "config": {"to": "c"}}, "b": "say", "c": "say"}, chain("a", "b", "c"), LOG),
        {}, 50, {"log": ["a->c", "c"]}, ["a", "c"]),
    "step limit": (
        definition({"loop": "say"}, [(START, "loop"), ("loop", "loop")], LOG),
        {}, 3, {"log": ["loop"] * 3, "_brindlax": {"max_steps_exhausted": True}}, ["loop"] * 3),
}


@pytest.mark.parametrize("workers", [1, 4], ids=["one worker", "a pool of four"])
@pytest.mark.parametrize("graph, input, max_steps, output, trace", SHAPES.values(), ids=SHAPES.keys())
def test_graph_shapes_reach_their_final_state(workers, graph, input, max_steps, output, trace):
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), registry=shapes_registry())
    engine.set_worker_count(workers)
    result = engine.run(bx.RunConfig(input=input, max_steps=max_steps))
    assert (result.output, result.execution_trace) == (output, trace)
    assert result.status == (bx.RunStatus.StepLimit if "_brindlax" in output else bx.RunStatus.Completed)


def test_the_documented_example_runs_end_to_end():
    def classify(name, config, ctx):
        return FunctionNode(name, lambda input: [bx.ChannelWrite("route", "bug")])

    def bug_splitter(name, config, ctx):
        return FunctionNode(name, lambda input: [bx.Send("search", {"file": f}) for f in ("a.py", "b.py")])

    def finding(name, config, ctx):
        return FunctionNode(name, lambda input: [bx.ChannelWrite("findings", f"{name}:{input.state.get('file')}")])

    def summary(name, config, ctx):
        return FunctionNode(name, lambda input: [bx.ChannelWrite("summary", sorted(input.state.get("findings")))])

    registry = bx.GraphRegistry()
    for node_type, factory in {"intent_classifier": classify, "bug_splitter": bug_splitter, "code_search": finding,
                               "log_search": finding, "llm_call": summary}.items():
        registry.register_type(node_type, factory)
    engine = bx.GraphEngine.compile(documented_example(), bx.NodeContext(), registry=registry)
    engine.set_worker_count(4)
    result = engine.run(bx.RunConfig())
    assert result.output["summary"] == ["logs:None", "search:a.py", "search:b.py"]
    assert result.execution_trace == ["classify", "split", "logs", "search", "search", "report"]


def test_a_forked_process_refuses_the_pool_it_inherited_until_it_makes_its_own():
    """The pool's threads stay in the parent; a run waiting for them in the child would hang."""
    script = textwrap.dedent("""
        import os, sys, warnings
        import brindlax_engine as bx
        from fixtures.graphs import chain, definition, registry_of

        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: the case at hand
        engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a")), bx.NodeContext(),
                                        registry=registry_of(a=lambda input: None))
        engine.set_worker_count(2)
        engine.run(bx.RunConfig())
        child = os.fork()
        if child == 0:
            try:
                engine.run(bx.RunConfig())
            except RuntimeError as refused:
                print("refused:", "set_worker_count()" in str(refused), flush=True)
            engine.set_worker_count(2)
            print("child:", engine.run(bx.RunConfig()).status.name, flush=True)
            sys.exit(3)
        _, status = os.waitpid(child, 0)
        print("parent:", os.waitstatus_to_exitcode(status), engine.run(bx.RunConfig()).status.name, flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).parents[1], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "refused: True\nchild: Completed\nparent: 3 Completed\n", "")


def test_run_takes_metadata_into_the_run_context():
    seen = []
    registry = bx.GraphRegistry()
    registry.register_type("look", lambda name, config, ctx: FunctionNode(
        name, lambda input: seen.append((input.ctx.trace_id, input.ctx.run_id, input.ctx.has_deadline))))
    engine = bx.GraphEngine.compile(definition({"n": "look"}, chain("n")), bx.NodeContext(), registry=registry)
    engine.run(bx.RunConfig())
    engine.run(bx.RunConfig(), None)
    engine.run(bx.RunConfig(), bx.RunMetadata(timeout_ms=60_000, trace_id="trace-1", run_id="run-1"))
    assert seen == [("", "", False), ("", "", False), ("trace-1", "run-1", True)]


@pytest.mark.parametrize("arguments, error, message", [
    ((None,), TypeError, "incompatible function arguments"),
    ((bx.RunConfig(), 42), RuntimeError, "^Unable to cast Python instance of type <class 'int'>: "
                                         "metadata is int; it must be a RunMetadata or None$"),
], ids=["no config", "metadata of another type"])
def test_run_refuses_arguments_of_the_wrong_type(arguments, error, message):
    engine = bx.GraphEngine.compile(definition({}, [(START, END)]), bx.NodeContext(), registry=bx.GraphRegistry())
    with pytest.raises(error, match=message):
        engine.run(*arguments)


# ---- threads ----

def meeting_engine(barrier):
    """One node that waits until `barrier`'s parties are all inside it, then logs its thread id."""
    def meet(input):
        barrier.wait(timeout=10)  # breaks, and fails the run, unless both runs get here
        return [bx.ChannelWrite("log", input.ctx.thread_id)]

    registry = bx.GraphRegistry()
    registry.register_type("meet", lambda name, config, ctx: FunctionNode(name, meet))
    return bx.GraphEngine.compile(definition({"meet": "meet"}, chain("meet"), LOG), bx.NodeContext(),
                                  bx.InMemoryCheckpointStore(), registry)


def test_two_threads_run_one_engine_at_once_on_different_thread_ids():
    engine = meeting_engine(threading.Barrier(2))
    results = {}

    def run(thread_id):
        results[thread_id] = engine.run(bx.RunConfig(thread_id=thread_id)).output

    threads = [threading.Thread(target=run, args=(name,)) for name in ("left", "right")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=20)
    assert results == {"left": {"log": ["left"]}, "right": {"log": ["right"]}}
    assert engine.get_state("left")["channels"]["log"]["value"] == ["left"]


def test_a_thread_id_runs_once_at_a_time():
    inside, release = threading.Event(), threading.Event()

    def hold(input):
        inside.set()
        release.wait(timeout=10)

    registry = bx.GraphRegistry()
    registry.register_type("hold", lambda name, config, ctx: FunctionNode(name, hold))
    engine = bx.GraphEngine.compile(definition({"n": "hold"}, chain("n")), bx.NodeContext(), registry=registry)
    first = threading.Thread(target=engine.run, args=(bx.RunConfig(thread_id="t"),))
    first.start()
    try:
        assert inside.wait(timeout=10)
        with pytest.raises(bx.ThreadBusyError, match="^Thread 't' is already running on this engine"):
            engine.run(bx.RunConfig(thread_id="t"))
    finally:
        release.set()
        first.join(timeout=10)


# ---- cancellation ----

def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    return condition()


def test_a_cancel_from_another_thread_stops_the_run_before_its_next_step():
    token, started, ran = bx.CancelToken(), threading.Event(), []

    def slow(input):
        ran.append(input.ctx.step)
        started.set()
        wait_until(input.ctx.cancel_token.is_cancelled)

    registry = bx.GraphRegistry()
    registry.register_type("slow", lambda name, config, ctx: FunctionNode(name, slow))
    engine = bx.GraphEngine.compile(definition({"a": "slow", "b": "slow"}, chain("a", "b")), bx.NodeContext(),
                                    registry=registry)
    config = bx.RunConfig()
    config.cancel_token = token
    canceller = threading.Thread(target=lambda: started.wait(10) and token.cancel())
    canceller.start()
    with pytest.raises(RuntimeError, match="^Run cancelled before super-step 2$"):
        engine.run(config)
    canceller.join()
    assert ran == [1]


def test_nodes_see_the_runs_own_token():
    seen = []
    registry = bx.GraphRegistry()
    registry.register_type("n", lambda name, config, ctx: FunctionNode(
        name, lambda input: seen.append((input.ctx.cancel_token, input.ctx.cancel_token))))
    engine = bx.GraphEngine.compile(definition({"n": "n"}, chain("n")), bx.NodeContext(), registry=registry)
    config = bx.RunConfig()
    config.cancel_token = bx.CancelToken()
    engine.run(config)
    without_token = bx.RunConfig()
    engine.run(without_token)
    assert seen[0][0] is seen[0][1] is config.cancel_token
    # A run without a token gets one of its own (Ctrl-C cancels it); the caller's config keeps none.
    assert seen[1][0] is seen[1][1] and isinstance(seen[1][0], bx.CancelToken)
    assert not seen[1][0].is_cancelled() and without_token.cancel_token is None


def test_a_cancelled_token_stops_a_run_before_its_first_step():
    ran = []
    registry = bx.GraphRegistry()
    registry.register_type("n", lambda name, config, ctx: FunctionNode(name, ran.append))
    engine = bx.GraphEngine.compile(definition({"n": "n"}, chain("n")), bx.NodeContext(), registry=registry)
    config = bx.RunConfig()
    config.cancel_token = bx.CancelToken()
    config.cancel_token.cancel()
    with pytest.raises(RuntimeError, match="^Run cancelled before super-step 1$"):
        engine.run(config)
    assert ran == []


def test_a_cancel_reaches_a_provider_call_in_flight():
    from fixtures.model_server import ModelServer, ScriptedReply
    from fixtures.provider_requests import request_for

    def ask(name, config, ctx):
        provider = ctx.provider

        def run(input):
            request = request_for(provider, "hello")
            request.cancel_token = input.ctx.cancel_token
            return [bx.ChannelWrite("answer", provider.invoke(request).text)]

        return FunctionNode(name, run)

    registry = bx.GraphRegistry()
    registry.register_type("ask", ask)
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="too late", delay_s=30))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source()))
        engine = bx.GraphEngine.compile(definition({"ask": "ask"}, chain("ask"), {"answer": None}),
                                        bx.NodeContext(provider=provider), registry=registry)
        config = bx.RunConfig()
        config.cancel_token = bx.CancelToken()
        # Cancels once the server holds the request, so the call is in flight.
        threading.Thread(target=lambda: wait_until(lambda: server.requests) and config.cancel_token.cancel()).start()
        begun = time.monotonic()
        with pytest.raises(bx.ProviderOutcomeError, match="^The provider call was cancelled$") as raised:
            engine.run(config)
        assert time.monotonic() - begun < 20
    assert raised.value.node_name == "ask"
