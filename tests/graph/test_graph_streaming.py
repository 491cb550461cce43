"""Streamed runs: run_stream hands the events that config.stream_mode admits to a Python callback,
in order; what the callback raises is printed and swallowed, and the run goes on."""

import pytest

import brindlax_engine as bx
from fixtures.graphs import FunctionNode, chain, definition

TYPE = bx.GraphEvent.Type
MODE = bx.StreamMode


def token(text):
    event = bx.GraphEvent()
    event.type, event.node_name, event.data = TYPE.LLM_TOKEN, "a", {"token": text}
    return event


@pytest.fixture
def engine():
    """a emits a token and writes x=1; b fails once, is retried at once, and writes x=2."""
    failures = []

    def a(input):
        input.stream_cb(token("hi"))
        return [bx.ChannelWrite("x", 1)]

    def b(input):
        if failures:
            raise failures.pop()
        return [bx.ChannelWrite("x", 2)]

    registry = bx.GraphRegistry()
    registry.register_type("a", lambda name, config, ctx: FunctionNode(name, a))
    registry.register_type("b", lambda name, config, ctx: FunctionNode(name, b))
    graph = definition({"a": "a", "b": {"type": "b", "retry_policy": {"max_retries": 1, "initial_delay_ms": 0}}},
                       chain("a", "b"), {"x": None})
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), registry=registry)
    engine.fail_b_once = lambda: failures.append(ValueError("once"))
    return engine


def stream(engine, mode):
    engine.fail_b_once()
    events = []
    result = engine.run_stream(bx.RunConfig(input={"x": 0}, stream_mode=mode), events.append)
    assert result.output == {"x": 2}
    return [(e.type, e.node_name, e.data) for e in events]


def write(node, step, value):
    return (TYPE.CHANNEL_WRITE, node, {"step": step, "channel": "x", "value": value, "mode": "REDUCE"})


def values(step, x):
    return (TYPE.CHANNEL_WRITE, "", {"step": step, "values": {"x": x}})


def retry():
    return (TYPE.ERROR, "b", {"step": 2, "attempt": 1, "retry_in_ms": 0})


EVENTS = [(TYPE.NODE_START, "a", {"step": 1}), (TYPE.NODE_END, "a", {"step": 1}),
          (TYPE.NODE_START, "b", {"step": 2}), (TYPE.NODE_END, "b", {"step": 2})]


def without_messages(events):
    """Error events carry the error's text with its Python traceback; compare the rest."""
    return [(kind, node, {k: v for k, v in data.items() if k != "message"}) for kind, node, data in events]


@pytest.mark.parametrize("mode, expected", [
    (MODE.EVENTS, EVENTS),
    (MODE.TOKENS, [(TYPE.LLM_TOKEN, "a", {"token": "hi"})]),
    (MODE.UPDATES, [write("__start__", 0, 0), write("a", 1, 1), write("b", 2, 2)]),
    (MODE.VALUES, [values(0, 0), values(1, 1), values(2, 2)]),
    (MODE.DEBUG, [retry()]),
    (MODE.EVENTS | MODE.TOKENS, [EVENTS[0], (TYPE.LLM_TOKEN, "a", {"token": "hi"}), *EVENTS[1:]]),
    (MODE.ALL, [write("__start__", 0, 0), values(0, 0), EVENTS[0], (TYPE.LLM_TOKEN, "a", {"token": "hi"}), EVENTS[1],
                write("a", 1, 1), values(1, 1), EVENTS[2], retry(), EVENTS[3], write("b", 2, 2), values(2, 2)]),
], ids=["EVENTS", "TOKENS", "UPDATES", "VALUES", "DEBUG", "EVENTS|TOKENS", "ALL"])
def test_each_mode_admits_its_events_in_order(engine, mode, expected):
    assert without_messages(stream(engine, mode)) == expected


def test_a_retried_error_names_the_failure(engine):
    (error,) = stream(engine, MODE.DEBUG)
    assert error[2]["message"].startswith("ValueError: once")


def test_events_are_copies_the_callback_may_keep(engine):
    kept = []
    engine.run_stream(bx.RunConfig(stream_mode=MODE.TOKENS), kept.append)
    kept[0].data = {"changed": True}
    assert kept[0].data == {"changed": True} and kept[0].node_name == "a"


@pytest.mark.parametrize("error", [ValueError("callback broke"), SystemExit(3), KeyboardInterrupt()],
                         ids=["ValueError", "SystemExit", "KeyboardInterrupt"])
def test_a_failing_callback_is_printed_and_the_run_goes_on(engine, capsys, error):
    calls = []

    def callback(event):
        calls.append(event.type)
        raise error

    result = engine.run_stream(bx.RunConfig(stream_mode=MODE.EVENTS), callback)
    assert result.output == {"x": 2}
    assert calls == [TYPE.NODE_START, TYPE.NODE_END] * 2
    printed = capsys.readouterr().err
    assert printed.count("Traceback (most recent call last)") == 4
    assert f"{type(error).__name__}: {error}".rstrip(": ") in printed


def test_what_the_callback_returns_is_ignored(engine):
    assert engine.run_stream(bx.RunConfig(), lambda event: "ignored").output == {"x": 2}


@pytest.mark.parametrize("callback", [None, 42])
def test_the_callback_must_be_callable(engine, callback):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.run_stream(bx.RunConfig(), callback)


def test_streamed_runs_bypass_the_node_cache():
    calls = []
    registry = bx.GraphRegistry()
    registry.register_type("pure", lambda name, config, ctx: FunctionNode(name, calls.append))
    engine = bx.GraphEngine.compile(definition({"p": "pure"}, chain("p")), bx.NodeContext(), registry=registry)
    engine.set_node_cache_enabled("p", True, bx.CacheScope.Reusable)
    engine.run(bx.RunConfig())
    engine.run(bx.RunConfig())
    engine.run_stream(bx.RunConfig(), lambda event: None)
    assert len(calls) == 2


def test_an_interrupt_is_streamed_and_resume_streams_nothing():
    def ask(input):
        if input.ctx.resume_value is None:
            raise bx.NodeInterrupt("needs approval", {"question": "ship it?"})

    registry = bx.GraphRegistry()
    registry.register_type("ask", lambda name, config, ctx: FunctionNode(name, ask))
    engine = bx.GraphEngine.compile(definition({"ask": "ask"}, chain("ask")), bx.NodeContext(),
                                    bx.InMemoryCheckpointStore(), registry)
    events = []
    assert engine.run_stream(bx.RunConfig(thread_id="t", stream_mode=MODE.EVENTS), events.append).interrupted
    assert [(e.type, e.node_name, e.data) for e in events] == [
        (TYPE.NODE_START, "ask", {"step": 1}),
        (TYPE.INTERRUPT, "ask", {"step": 1, "reason": "needs approval", "value": {"question": "ship it?"}}),
    ]
    assert not engine.resume("t", "yes").interrupted
