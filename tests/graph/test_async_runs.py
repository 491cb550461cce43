"""Awaitable runs: run_async, run_stream_async and resume_async hand a run's result, error and
events to an asyncio future of the caller's loop. Cancelling the future of a run cancels its
token, which reaches a provider call in flight; many runs overlap on the one runtime thread; a
loop closed meanwhile gets nothing. Also the module functions that complete such a future on its
loop's thread only while it is still pending."""

import asyncio
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.graphs import chain, definition, registry_of
from fixtures.model_server import ModelServer, ScriptedReply
from fixtures.provider_requests import request_for

LOG = {"log": {"reducer": "append", "default": []}}

SETTERS = [bx._brindlax._safe_set_future_result, bx._brindlax._safe_set_future_exception]
SETTER_IDS = ["result", "exception"]


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


# -- completing a future only while it is pending


@pytest.mark.parametrize("setter, read", [
    (bx._brindlax._safe_set_future_result, lambda future: future.result()),
    (bx._brindlax._safe_set_future_exception, lambda future: future.exception()),
], ids=SETTER_IDS)
def test_a_safe_setter_completes_a_pending_future_once(loop, setter, read):
    future = loop.create_future()
    first = ValueError("first")
    assert setter(future, first) is None
    assert setter(future, ValueError("second")) is None
    assert read(future) is first


@pytest.mark.parametrize("setter", SETTERS, ids=SETTER_IDS)
def test_a_safe_setter_leaves_a_cancelled_future_cancelled(loop, setter):
    future = loop.create_future()
    future.cancel()
    assert setter(future, ValueError("late")) is None
    assert future.cancelled()


@pytest.mark.parametrize("setter", SETTERS, ids=SETTER_IDS)
def test_a_safe_setter_lets_the_futures_own_errors_through(setter):
    with pytest.raises(AttributeError):
        setter(object(), ValueError("value"))


# -- run_async


def compiled(nodes, channels=LOG, **functions):
    """An engine of `nodes` ({name: type}) chained from start to end; functions: type=function(input)."""
    return bx.GraphEngine.compile(definition(nodes, chain(*nodes), channels), bx.NodeContext(),
                                  registry=registry_of(**functions))


def logging_engine():
    """Nodes a and b, each appending its name to the log."""
    return compiled({"a": "a", "b": "b"}, a=lambda input: [bx.ChannelWrite("log", "a")],
                    b=lambda input: [bx.ChannelWrite("log", "b")])


def with_token(**fields):
    config = bx.RunConfig(**fields)
    config.cancel_token = bx.CancelToken()
    return config


def awaited(start):
    """Awaits `start()` (which makes the future) inside a new running loop, and returns its result."""
    async def go():
        return await start()
    return asyncio.run(go())


# The two awaitable runs whose future's cancellation reaches the engine.
CANCELLABLE = {
    "run_async": lambda engine, config: engine.run_async(config),
    "run_stream_async": lambda engine, config: engine.run_stream_async(config, lambda event: None),
}
cancellable_runs = pytest.mark.parametrize("start", CANCELLABLE.values(), ids=CANCELLABLE.keys())


class Gate:
    """A node function that waits until the gate is opened, so its run stays in flight. On an engine
    without a worker pool it holds the runtime thread meanwhile."""

    def __init__(self):
        self.entered = threading.Event()
        self.opened = threading.Event()

    def __call__(self, input):
        self.entered.set()
        assert self.opened.wait(10)
        return [bx.ChannelWrite("log", "gate")]

    async def wait_entered(self):
        assert await asyncio.to_thread(self.entered.wait, 10)


@pytest.fixture
def gate():
    gate = Gate()
    yield gate
    gate.opened.set()  # never leave the runtime thread blocked


class LoopErrors:
    """Keeps what reaches the running loop's exception handler."""

    def __init__(self):
        self.contexts = []

    def install(self):
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: self.contexts.append(context))
        return self


def test_an_awaited_run_returns_what_a_synchronous_run_returns():
    engine = logging_engine()
    result = awaited(lambda: engine.run_async(bx.RunConfig(input={"log": ["start"]})))
    expected = engine.run(bx.RunConfig(input={"log": ["start"]}))
    assert type(result) is bx.RunResult
    assert (result.output, result.execution_trace, result.status) == (
        expected.output, expected.execution_trace, expected.status) == (
        {"log": ["start", "a", "b"]}, ["a", "b"], bx.RunStatus.Completed)


def test_a_failing_node_fails_the_future_with_its_own_exception():
    raised = []

    def fail(input):
        raised.append(ValueError("bad input"))
        raise raised[-1]

    engine = compiled({"broken": "fail"}, fail=fail)
    with pytest.raises(ValueError) as caught:
        awaited(lambda: engine.run_async(bx.RunConfig()))
    assert caught.value is raised[0]
    assert (caught.value.node_name, caught.value.attempts) == ("broken", 1)
    frames = []
    traceback = caught.value.__traceback__
    while traceback:
        frames.append(traceback.tb_frame.f_code.co_name)
        traceback = traceback.tb_next
    assert "fail" in frames  # the node's own traceback came along


@pytest.mark.parametrize("configure, error, text", [
    (lambda config: setattr(config, "max_steps", -1), ValueError, "RunConfig.max_steps must not be negative"),
    (lambda config: config.cancel_token.cancel(), RuntimeError, "Run cancelled before super-step 1"),
], ids=["engine refusal", "cancelled token"])
def test_an_engine_error_fails_the_future_as_the_module_raises_it(configure, error, text):
    engine = logging_engine()
    config = with_token()
    configure(config)
    with pytest.raises(error) as caught:
        awaited(lambda: engine.run_async(config))
    assert str(caught.value) == text


def test_a_node_raising_stop_iteration_fails_the_future_with_a_runtime_error_it_caused():
    """asyncio refuses StopIteration as a future's exception: the future would stay pending for good."""
    engine = compiled({"a": "a"}, a=lambda input: next(iter([])))

    async def go():
        return await asyncio.wait_for(engine.run_async(bx.RunConfig()), 10)

    with pytest.raises(RuntimeError, match="^run raised StopIteration$") as caught:
        asyncio.run(go())
    cause = caught.value.__cause__
    assert type(cause) is StopIteration and (cause.node_name, cause.attempts) == ("a", 1)


# asyncio.run(engine.run_async(config)) calls the method before any loop runs: the error says
# how to call it instead, with asyncio's own as its cause.
OUTSIDE_A_LOOP = {
    "run_async": (lambda engine: engine.run_async(bx.RunConfig()), "config"),
    "run_stream_async": (lambda engine: engine.run_stream_async(bx.RunConfig(), print), "config, callback"),
    "resume_async": (lambda engine: engine.resume_async("t"), "thread_id"),
}


@pytest.mark.parametrize("method", OUTSIDE_A_LOOP)
def test_an_awaitable_run_outside_a_running_loop_says_to_await_it_in_a_coroutine(method):
    ran = []
    engine = compiled({"a": "a"}, a=lambda input: ran.append("a"))
    call, arguments = OUTSIDE_A_LOOP[method]
    with pytest.raises(RuntimeError) as caught:
        asyncio.run(call(engine))
    assert str(caught.value) == (
        f"{method} needs a running event loop: call it inside a coroutine and await it (for example "
        f"asyncio.run(main()) where main awaits engine.{method}({arguments}))")
    assert str(caught.value.__cause__) == "no running event loop"
    awaited(lambda: engine.run_async(bx.RunConfig()))
    assert ran == ["a"]


@pytest.mark.parametrize("arguments", [(None,), ({"input": {}},), ()], ids=["None", "dict", "missing"])
def test_run_async_takes_only_a_run_config(arguments):
    engine = logging_engine()

    async def call():
        engine.run_async(*arguments)

    with pytest.raises(TypeError):
        asyncio.run(call())


def test_the_callers_config_keeps_having_no_token():
    engine = logging_engine()
    config = bx.RunConfig()
    awaited(lambda: engine.run_async(config))
    assert config.cancel_token is None


@cancellable_runs
def test_cancelling_the_future_cancels_the_configs_own_token_and_drops_the_late_completion(gate, start):
    ran_on = []
    engine = compiled({"gate": "gate", "after": "after"}, gate=gate, after=lambda input: ran_on.append("after"))
    config = with_token()

    async def main():
        errors = LoopErrors().install()
        future = start(engine, config)
        await gate.wait_entered()
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0)  # the future's done-callbacks run in the loop's next round
        assert config.cancel_token.is_cancelled()
        gate.opened.set()
        # The run ends in the engine before its next step; its completion finds the future cancelled.
        await logging_engine().run_async(bx.RunConfig())  # spawned later, so it ends after that
        return errors.contexts

    assert asyncio.run(main()) == []
    assert ran_on == []


def test_a_future_cancelled_before_its_run_starts_hands_the_engine_a_cancelled_token(gate):
    ran = []
    blocker = compiled({"gate": "gate"}, gate=gate)
    engine = compiled({"a": "a"}, a=lambda input: ran.append("a"))

    async def main():
        blocked = blocker.run_async(bx.RunConfig())
        await gate.wait_entered()  # the runtime thread is busy: the next run cannot start yet
        future = engine.run_async(bx.RunConfig())
        future.cancel()
        await asyncio.sleep(0)  # the done-callback cancels the run's token
        gate.opened.set()
        await blocked
        await engine.run_async(bx.RunConfig())  # spawned after the cancelled run, so it ends after it

    asyncio.run(main())
    assert ran == ["a"]


def test_a_run_cancelled_before_it_starts_leaves_its_thread_as_it_was(gate):
    """Its input checkpoint would land on top of the newer state of the thread, and resume() would
    continue the cancelled run."""
    blocker = compiled({"gate": "gate"}, gate=gate)
    engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a"), {"x": None}), bx.NodeContext(),
                                    bx.InMemoryCheckpointStore(), registry=registry_of(a=lambda input: []))

    async def main():
        blocked = blocker.run_async(bx.RunConfig())
        await gate.wait_entered()  # the runtime thread is busy: the next run cannot start yet
        future = engine.run_async(bx.RunConfig(thread_id="t", input={"x": "old"}))
        future.cancel()
        await asyncio.sleep(0)  # the done-callback cancels the run's token
        engine.run(bx.RunConfig(thread_id="t", input={"x": "new"}))
        gate.opened.set()
        await blocked
        await engine.run_async(bx.RunConfig())  # spawned after the cancelled run, so it ends after it

    asyncio.run(main())
    assert [c.step for c in engine.get_state_history("t")] == [1, 0]
    assert engine.resume("t").output["x"] == "new"


def test_a_sync_run_given_a_cancelled_token_saves_nothing():
    engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a")), bx.NodeContext(),
                                    bx.InMemoryCheckpointStore(), registry=registry_of(a=lambda input: []))
    config = with_token(thread_id="t")
    config.cancel_token.cancel()
    with pytest.raises(RuntimeError, match="^Run cancelled before super-step 1$"):
        engine.run(config)
    assert engine.get_state_history("t") == []


@cancellable_runs
def test_cancelling_the_future_ends_a_provider_call_in_flight(start):
    arrived, ended, calls = threading.Event(), threading.Event(), []

    def reply_late(request):
        arrived.set()
        return ScriptedReply(text="too late", delay_s=5.0)

    with ModelServer(responder=reply_late) as server:
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source()),
                                     bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=20000))

        def call_model(input):
            request = request_for(provider, "hi")
            request.cancel_token = input.ctx.cancel_token
            started = time.monotonic()
            try:
                provider.invoke(request)
            except bx.ProviderOutcomeError as error:
                calls.append((error.outcome.failure.error.kind, time.monotonic() - started))
                raise
            finally:
                ended.set()

        engine = compiled({"model": "model"}, model=call_model)

        async def main():
            future = start(engine, bx.RunConfig())
            assert await asyncio.to_thread(arrived.wait, 10)
            future.cancel()
            with pytest.raises(asyncio.CancelledError):
                await future
            assert await asyncio.to_thread(ended.wait, 10)

        asyncio.run(main())
    [(kind, seconds)] = calls
    assert kind == bx.ProviderErrorKind.Cancelled
    assert seconds < 3.0  # the reply was 5 s away


def test_every_awaitable_run_runs_on_the_one_runtime_thread():
    threads = []
    engine = compiled({"a": "a"}, a=lambda input: threads.append(threading.get_ident()))
    run = lambda: awaited(lambda: engine.run_async(bx.RunConfig()))  # noqa: E731
    run()
    other = threading.Thread(target=run)
    other.start()
    other.join()
    assert len(threads) == 2 and threads[0] == threads[1]
    assert threads[0] not in (threading.get_ident(), other.ident)


def test_many_concurrent_runs_overlap():
    """Every run's node waits until all four are inside their nodes at once."""
    together = threading.Barrier(4, timeout=10)
    engine = compiled({"meet": "meet"}, meet=lambda input: [bx.ChannelWrite("log", together.wait() >= 0)])
    engine.set_worker_count(4)

    async def main():
        return await asyncio.gather(*(engine.run_async(bx.RunConfig(thread_id=f"t{i}")) for i in range(4)))

    assert [result.output for result in asyncio.run(main())] == [{"log": [True]}] * 4


def test_runs_on_the_runtime_thread_take_turns_between_steps():
    """Without a worker pool every run's nodes share one thread; no run keeps it to its end."""
    calls = []
    step = lambda input: calls.append(input.ctx.thread_id)  # noqa: E731
    engine = compiled({"a": "a", "b": "b", "c": "c"}, a=step, b=step, c=step)

    async def main():
        await asyncio.gather(*(engine.run_async(bx.RunConfig(thread_id=run)) for run in ("x", "y")))

    asyncio.run(main())
    assert sorted(calls) == ["x"] * 3 + ["y"] * 3
    assert calls not in (["x"] * 3 + ["y"] * 3, ["y"] * 3 + ["x"] * 3)


@pytest.mark.parametrize("workers, outcome", [
    (1, "RuntimeError: An awaitable run cannot be started on the async runtime thread"),
    (2, "{'log': ['inner']}"),
], ids=["node on the runtime thread", "node on a worker pool"])
def test_a_node_awaiting_a_run_of_its_own(workers, outcome):
    """A node that runs inline on the runtime thread would block the thread its own run needs: it
    is refused at once. A node on the engine's pool may await another run."""
    inner = compiled({"a": "a"}, a=lambda input: [bx.ChannelWrite("log", "inner")])

    def outer_node(input):
        async def nested():
            # The timeout only keeps a regression from hanging the suite.
            return (await asyncio.wait_for(inner.run_async(bx.RunConfig()), 10)).output
        try:
            return [bx.ChannelWrite("log", str(asyncio.run(nested())))]
        except Exception as error:
            return [bx.ChannelWrite("log", f"{type(error).__name__}: {error}")]

    outer = compiled({"o": "o"}, o=outer_node)
    outer.set_worker_count(workers)
    [written] = awaited(lambda: outer.run_async(bx.RunConfig())).output["log"]
    assert written.startswith(outcome)


class WatchedLoop(asyncio.SelectorEventLoop):
    """Tells when someone found it closed."""

    def __init__(self):
        super().__init__()
        self.found_closed = threading.Event()

    def is_closed(self):
        closed = super().is_closed()
        if closed:
            self.found_closed.set()
        return closed


@cancellable_runs
def test_a_loop_closed_before_the_run_ends_gets_nothing(gate, capfd, start):
    """A streamed run's events after the close are dropped as silently as its result."""
    engine = compiled({"gate": "gate"}, gate=gate)
    loop = WatchedLoop()

    async def begin():
        return start(engine, bx.RunConfig())

    future = loop.run_until_complete(begin())
    assert gate.entered.wait(10)
    loop.close()
    gate.opened.set()
    assert loop.found_closed.wait(10)
    awaited(lambda: engine.run_async(bx.RunConfig()))  # the runtime thread has finished that completion
    assert not future.done()
    assert capfd.readouterr() == ("", "")


def test_python_exits_after_the_running_node_of_a_run_in_flight_and_abandons_the_rest():
    script = textwrap.dedent("""
        import asyncio, threading, time
        import brindlax_engine as bx
        from fixtures.graphs import chain, definition, registry_of

        entered = threading.Event()

        def a(input):
            entered.set()
            time.sleep(0.3)
            print("a finished", flush=True)

        engine = bx.GraphEngine.compile(definition({"a": "a", "b": "b"}, chain("a", "b")), bx.NodeContext(),
                                        registry=registry_of(a=a, b=lambda input: print("b ran", flush=True)))

        async def start():
            future = engine.run_async(bx.RunConfig())
            await asyncio.to_thread(entered.wait, 10)
            return future

        future = asyncio.new_event_loop().run_until_complete(start())
        print("leaving", future.done(), flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).parents[1], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving False\na finished\n", "")


def test_a_process_forked_after_an_awaitable_run_refuses_awaitable_runs_and_exits():
    """The child has no runtime thread: its awaitable runs are refused instead of never ending, and
    its exit does not wait for the thread it never had."""
    script = textwrap.dedent("""
        import asyncio, os, sys, time, warnings
        import brindlax_engine as bx
        from fixtures.graphs import chain, definition, registry_of

        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a")), bx.NodeContext(),
                                        registry=registry_of(a=lambda input: []))

        async def run():
            return await asyncio.wait_for(engine.run_async(bx.RunConfig()), 10)

        asyncio.run(run())
        child = os.fork()
        if child == 0:
            try:
                asyncio.run(run())
            except RuntimeError as error:
                print("child:", str(error).split(":")[0], flush=True)
            print("child: sync", engine.run(bx.RunConfig()).status, flush=True)
            sys.exit(3)
        for _ in range(400):
            ended, status = os.waitpid(child, os.WNOHANG)
            if ended:
                print("child exit code", os.waitstatus_to_exitcode(status), flush=True)
                break
            time.sleep(0.05)
        else:
            os.kill(child, 9)
            print("child hung at exit", flush=True)
        print("parent:", asyncio.run(run()).status, flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).parents[1], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, (
        "child: Awaitable runs cannot run in a process forked from one that had started them\n"
        "child: sync RunStatus.Completed\n"
        "child exit code 3\n"
        "parent: RunStatus.Completed\n"), "")


@pytest.mark.parametrize("setter, node, error", [
    ("_safe_set_future_result", lambda input: [], "_safe_set_future_result"),
    ("_safe_set_future_exception", lambda input: 1 / 0, "_safe_set_future_exception"),
], ids=["result", "exception"])
def test_a_failure_while_handing_over_becomes_the_futures_exception(monkeypatch, setter, node, error):
    engine = compiled({"a": "a"}, a=node)
    monkeypatch.delattr(bx._brindlax, setter)
    with pytest.raises(AttributeError, match=error):
        awaited(lambda: engine.run_async(bx.RunConfig()))


# -- run_stream_async


def described(event):
    return event.type, event.node_name, event.data


def streaming_engine(workers):
    """a emits a token of its own and logs "a"; b logs "b"."""
    def a(input):
        token = bx.GraphEvent()
        token.type, token.node_name, token.data = bx.GraphEvent.Type.LLM_TOKEN, "a", {"token": "hi"}
        input.stream_cb(token)
        return [bx.ChannelWrite("log", "a")]

    engine = compiled({"a": "a", "b": "b"}, a=a, b=lambda input: [bx.ChannelWrite("log", "b")])
    engine.set_worker_count(workers)
    return engine


@pytest.mark.parametrize("workers", [1, 3], ids=["runtime thread", "worker pool"])
def test_a_streamed_run_hands_every_event_to_the_loop_thread_in_order_before_the_result(workers):
    engine = streaming_engine(workers)
    expected = []
    engine.run_stream(bx.RunConfig(), lambda event: expected.append(described(event)))
    events, threads = [], set()

    def on_event(event):
        events.append(described(event))
        threads.add(threading.get_ident())

    async def main():
        result = await engine.run_stream_async(bx.RunConfig(), on_event)
        return result, len(events)

    result, seen_before_result = asyncio.run(main())
    assert result.output == {"log": ["a", "b"]}
    assert events == expected and seen_before_result == len(expected)
    assert (bx.GraphEvent.Type.LLM_TOKEN, "a", {"token": "hi"}) in events
    assert threads == {threading.get_ident()}


def test_a_raising_stream_callback_goes_to_the_loops_exception_handler_and_the_run_goes_on():
    engine = streaming_engine(1)
    calls = []

    def on_event(event):
        calls.append(event.type)
        raise KeyError("callback")

    async def main():
        errors = LoopErrors().install()
        result = await engine.run_stream_async(bx.RunConfig(), on_event)
        return result, errors.contexts

    result, contexts = asyncio.run(main())
    assert result.output == {"log": ["a", "b"]}
    assert len(contexts) == len(calls) > 1
    assert all(isinstance(context["exception"], KeyError) for context in contexts)


def test_run_stream_async_takes_only_a_callable_callback():
    engine = logging_engine()

    async def call():
        engine.run_stream_async(bx.RunConfig(), "not callable")

    with pytest.raises(TypeError):
        asyncio.run(call())


# -- resume_async


def interrupting_engine(asked, then=None):
    """"ask" interrupts until it has an answer, which it writes; then "then" runs (a logger by default)."""
    def ask(input):
        asked.append(input.ctx.resume_value)
        if input.ctx.resume_value is None:
            raise bx.NodeInterrupt("needs an answer", None)
        return [bx.ChannelWrite("log", input.ctx.resume_value)]

    then = then or (lambda input: [bx.ChannelWrite("log", "then")])
    engine = bx.GraphEngine.compile(definition({"ask": "ask", "then": "then"}, chain("ask", "then"), LOG),
                                    bx.NodeContext(), bx.InMemoryCheckpointStore(),
                                    registry_of(ask=ask, then=then))
    assert engine.run(bx.RunConfig(thread_id="t")).interrupted
    return engine


@pytest.mark.parametrize("value", [None, "yes", {"approved": [1, 2]}], ids=["none", "text", "object"])
def test_resume_async_hands_the_answer_to_the_interrupted_node(value):
    asked = []
    engine = interrupting_engine(asked)
    arguments = () if value is None else (value,)
    result = awaited(lambda: engine.resume_async("t", *arguments))
    assert asked[1] == value
    if value is None:  # no answer: the node asks again
        assert result.interrupted
    else:
        assert result.output == {"log": [value, "then"]} and result.execution_trace == ["ask", "then"]


def test_a_resume_value_that_cannot_be_converted_raises_before_anything_starts():
    asked = []
    engine = interrupting_engine(asked)
    cycle = []
    cycle.append(cycle)

    async def call():
        engine.resume_async("t", cycle)

    with pytest.raises(ValueError, match="Circular reference"):
        asyncio.run(call())
    assert awaited(lambda: engine.resume_async("t", "later")).output == {"log": ["later", "then"]}
    assert asked == [None, "later"]


def test_cancelling_the_future_of_resume_async_leaves_the_resumed_run_going(gate):
    finished = threading.Event()
    engine = interrupting_engine([], then=lambda input: (gate(input), finished.set())[0])

    async def main():
        errors = LoopErrors().install()
        future = engine.resume_async("t", "go on")
        await gate.wait_entered()
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        gate.opened.set()
        assert await asyncio.to_thread(finished.wait, 10)
        await logging_engine().run_async(bx.RunConfig())  # spawned later, so it ends after the resumed run
        return errors.contexts

    assert asyncio.run(main()) == []
    assert engine.get_state("t")["channels"]["log"]["value"] == ["go on", "gate"]
