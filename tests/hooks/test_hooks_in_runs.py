"""Hooks in runs: a graph engine with a hook runtime fires every phase from its runs, streamed
runs, awaitable runs and resumes; a mandatory hook that fails closed stops the run at its boundary
before the provider or tool is reached; other failures are journaled and the run goes on."""

import asyncio
import gc
import threading
import time

import pytest

import brindlax_engine as bx
from fixtures.graphs import AGENT_LOOP, definition, registry_of
from fixtures.hooks import PHASES, Recorder, data_equals, failing_times, hook, mapper, predicate
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall
from fixtures.python_tools import Tool

Phase = bx.HookPhase
Kind = bx.HookPredicateKind
Field = bx.RuntimeEventField
TRUE = getattr(Kind, "True")


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def agent(server, *, weather=None):
    """The agent loop on the loopback model, with a "weather" tool and checkpoints."""
    descriptor = bx.load_provider_descriptor(server.descriptor_source("openai.chat"))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-loopback",
                                                                       default_timeout_ms=5000))
    ctx = bx.NodeContext(provider=provider, model="loopback-model")
    ctx._pytools = [weather or Tool("weather", answer=lambda arguments: "rain")]
    return bx.GraphEngine.compile(AGENT_LOOP, ctx, bx.InMemoryCheckpointStore())


def script_weather_turns(server):
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')]),
                   ScriptedReply(text="Rain in Oslo."))


def asks(text="Weather in Oslo?", thread_id="thread-1"):
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
    config.thread_id = thread_id
    return config


def with_hooks(engine, definitions, callbacks, timeout_ms=30000):
    runtime = bx.create_hook_runtime(definitions, callbacks, timeout_ms)
    engine.set_hook_runtime(runtime)
    return runtime


def every_phase_to(recorder):
    """One definition per phase, all calling `recorder` (target "audit")."""
    return [hook(phase.name, phase) for phase in PHASES], {"audit": recorder}


def awaiting(make):
    async def go():
        return await make()
    return asyncio.run(go())


RUNS = {
    "run": lambda engine, config: engine.run(config),
    "run_stream": lambda engine, config: engine.run_stream(config, lambda event: None),
    "run_async": lambda engine, config: awaiting(lambda: engine.run_async(config)),
    "run_stream_async": lambda engine, config: awaiting(
        lambda: engine.run_stream_async(config, lambda event: None)),
}
RESUMES = {
    "resume": lambda engine, thread_id, answer: engine.resume(thread_id, answer),
    "resume_async": lambda engine, thread_id, answer: awaiting(
        lambda: engine.resume_async(thread_id, answer)),
}

FIRST_TURN = [
    ("message.admitted", None),
    ("checkpoint.published", "__start__"),
    ("provider.request", "model"),
    ("provider.response", "model"),
    ("checkpoint.published", "model"),
]
TOOLS_AND_ANSWER = [
    ("tool.call", "tools"),
    ("tool.result", "tools"),
    ("checkpoint.published", "tools"),
    ("provider.request", "model"),
    ("provider.response", "model"),
    ("checkpoint.published", "model"),
    ("run.completing", None),
]


def fired(recorder):
    return [(event_type, data.get("node")) for _, event_type, data, _ in recorder.calls]


@pytest.mark.parametrize("start", RUNS.values(), ids=RUNS.keys())
def test_every_run_fires_each_phase_where_it_happens(server, start):
    script_weather_turns(server)
    engine = agent(server)
    recorder = Recorder()
    with_hooks(engine, *every_phase_to(recorder))

    result = start(engine, asks())

    assert result.execution_trace == ["model", "tools", "model"]
    assert fired(recorder) == FIRST_TURN + TOOLS_AND_ANSWER
    steps = [data["step"] for _, _, data, _ in recorder.calls]
    assert steps == [0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3]
    assert {data["thread_id"] for _, _, data, _ in recorder.calls} == {"thread-1"}


@pytest.mark.parametrize("resume", RESUMES.values(), ids=RESUMES.keys())
def test_a_resumed_run_fires_the_phases_of_the_work_it_finishes(server, resume):
    script_weather_turns(server)
    engine = agent(server)
    engine.set_tool_gate(lambda call, gctx: bx.ToolDecision.allow() if gctx.resume_value
                         else bx.ToolDecision.interrupt("May I?"))
    recorder = Recorder()
    with_hooks(engine, *every_phase_to(recorder))

    paused = engine.run(asks())
    assert paused.interrupted
    assert fired(recorder) == FIRST_TURN + [("checkpoint.published", "tools")]
    recorder.calls.clear()

    resume(engine, "thread-1", "yes")
    assert fired(recorder) == TOOLS_AND_ANSWER


def test_events_carry_what_happened(server):
    script_weather_turns(server)
    engine = agent(server)
    recorder = Recorder()
    with_hooks(engine, *every_phase_to(recorder))
    engine.run(asks(), bx.RunMetadata(run_id="run-7", owner_scope="tenant-a"))

    by_type = {}
    for _, event_type, data, _ in recorder.calls:
        by_type.setdefault(event_type, data)
    assert by_type["message.admitted"]["message"] == {"role": "user", "content": "Weather in Oslo?"}
    assert by_type["message.admitted"]["source"] == "input"
    request = by_type["provider.request"]
    assert (request["model"], request["tools"]) == ("loopback-model", ["weather"])
    assert request["messages"][-1]["content"] == "Weather in Oslo?"
    response = by_type["provider.response"]
    assert response["status"] == "completed"
    assert response["messages"][0]["tool_calls"][0]["name"] == "weather"
    assert by_type["tool.call"]["tool"] == {"id": "call-1", "name": "weather", "arguments": {"city": "Oslo"},
                                           "arguments_rewritten": False}
    assert (by_type["tool.result"]["status"], by_type["tool.result"]["result"]) == ("succeeded", "rain")
    assert by_type["checkpoint.published"]["checkpoint_id"]
    completing = by_type["run.completing"]
    assert completing["status"] == "completed"
    assert completing["output"]["messages"][-1]["content"] == "Rain in Oslo."


def test_hooks_run_on_the_engine_thread_of_an_awaited_run(server):
    script_weather_turns(server)
    engine = agent(server)
    recorder = Recorder()
    with_hooks(engine, *every_phase_to(recorder))
    RUNS["run_async"](engine, asks())
    assert threading.get_ident() not in {thread for _, _, _, thread in recorder.calls}


def test_a_hook_that_blocks_in_one_awaited_run_delays_only_that_run():
    # Neither engine has a worker pool, so both awaited runs share the async runtime's thread. The
    # first run's hook holds on until the second run, of an engine without hooks, has finished.
    def chat_engine():
        graph = definition({"reply": "reply"}, [("__start__", "reply"), ("reply", "__end__")],
                           {"messages": {"reducer": "append", "default": []}})
        return bx.GraphEngine.compile(graph, bx.NodeContext(), registry=registry_of(
            reply=lambda input: [bx.ChannelWrite("messages", [{"role": "assistant", "content": "hi"}])]))

    held, other_finished, let_go = threading.Event(), threading.Event(), threading.Event()

    def hold(input, event_type, data):
        held.set()
        other_finished.wait(10)
        let_go.set()

    blocked, free = chat_engine(), chat_engine()
    with_hooks(blocked, [hook("hold", Phase.MessageAdmitted)], {"audit": hold})
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": "hello"}]})

    async def both():
        slow = asyncio.ensure_future(blocked.run_async(config))
        while not held.is_set():
            await asyncio.sleep(0.01)
        await free.run_async(config)
        finished_while_held = not let_go.is_set()
        other_finished.set()
        await slow
        return finished_while_held

    assert asyncio.run(both())


# -- blocking


def test_a_failing_mandatory_hook_stops_the_provider_call_before_any_request(server):
    engine = agent(server)
    refuse = Recorder(fail=lambda event_type, data: PermissionError("no model calls today"))
    ended = Recorder()
    with_hooks(engine, [hook("guard", Phase.BeforeProviderRequest, "guard"),
                        hook("ended", Phase.RunFailed, "ended")], {"guard": refuse, "ended": ended})

    with pytest.raises(bx.HookBoundaryBlocked) as blocked:
        engine.run(asks())

    assert server.requests == []
    assert str(blocked.value).startswith(
        'BeforeProviderRequest hook "guard" (target "guard") blocked the run after 3 attempts: '
        "PermissionError: no model calls today")
    assert blocked.value.args == (str(blocked.value),)
    assert (blocked.value.node_name, blocked.value.attempts) == ("model", 1)
    assert "no model calls today" in ended.calls[0][2]["error"]
    # The run's checkpoint keeps what was done: the admitted question, with the model still to ask.
    assert engine.get_state("thread-1")["channels"]["messages"]["value"] == [
        {"role": "user", "content": "Weather in Oslo?"}]


def test_the_run_resumes_from_its_checkpoint_once_the_hook_lets_it(server):
    engine = agent(server)
    with_hooks(engine, [hook("guard", Phase.BeforeProviderRequest)],
               {"audit": Recorder(fail=lambda event_type, data: ValueError("closed"))})
    with pytest.raises(bx.HookBoundaryBlocked):
        engine.run(asks())
    server.enqueue(ScriptedReply(text="Hello."))
    engine.set_hook_runtime(None)
    assert engine.resume("thread-1").output["messages"][-1]["content"] == "Hello."


def test_a_failing_tool_hook_keeps_its_tool_from_running(server):
    script_weather_turns(server)
    weather = Tool("weather", answer=lambda arguments: "rain")
    engine = agent(server, weather=weather)
    only_weather = data_equals("/tool/name", "weather")
    with_hooks(engine, [hook("no-weather", Phase.BeforeToolExecution, predicate=only_weather)],
               {"audit": Recorder(fail=lambda event_type, data: ValueError("not that tool"))})
    with pytest.raises(bx.HookBoundaryBlocked, match="BeforeToolExecution"):
        engine.run(asks())
    assert weather.calls == []


def test_a_failing_hook_before_terminal_publication_withholds_the_result(server):
    server.enqueue(ScriptedReply(text="Hello."))
    engine = agent(server)
    with_hooks(engine, [hook("last-word", Phase.BeforeTerminalPublication)],
               {"audit": Recorder(fail=lambda event_type, data: ValueError("not publishable"))})
    with pytest.raises(bx.HookBoundaryBlocked, match="BeforeTerminalPublication"):
        engine.run(asks())
    assert engine.get_state("thread-1")["channels"]["messages"]["value"][-1]["content"] == "Hello."


@pytest.mark.parametrize("fields", [
    {"failure_mode": bx.HookFailureMode.Continue},
    {"delivery": bx.HookDelivery.DurableObservational},
], ids=["continue", "observational"])
def test_failures_that_may_not_block_are_journaled_and_the_run_completes(server, engine_made, fields):
    server.enqueue(ScriptedReply(text="Hello."))
    engine = agent(server)
    runtime = with_hooks(engine, [hook("watch", Phase.AfterProviderResponse, **fields)],
                         {"audit": Recorder(fail=lambda event_type, data: ValueError("disliked"))})

    assert engine.run(asks()).output["messages"][-1]["content"] == "Hello."

    [entry] = engine_made.hook_journal(runtime)
    assert (entry["definition_id"], entry["phase"], entry["status"]) == ("watch", "AfterProviderResponse", "Failed")
    assert [receipt["attempt"] for receipt in entry["receipts"]] == [1, 2, 3]
    assert all(receipt["error"].startswith("ValueError: disliked") for receipt in entry["receipts"])
    assert {receipt["idempotency_key"] for receipt in entry["receipts"]} == {entry["invocation_id"]}


def test_a_failing_hook_after_the_run_failed_leaves_the_run_its_own_error():
    def explode(input):
        raise ArithmeticError("the node's own error")

    engine = bx.GraphEngine.compile(definition({"n": "explode"}, [("__start__", "n"), ("n", "__end__")]),
                                    bx.NodeContext(), registry=registry_of(explode=explode))
    ended = Recorder(fail=lambda event_type, data: ValueError("hook failure"))
    with_hooks(engine, [hook("ended", Phase.RunFailed)], {"audit": ended})
    with pytest.raises(ArithmeticError, match="the node's own error"):
        engine.run(bx.RunConfig())
    assert len(ended.calls) == 3  # retried, journaled, never raised


def test_a_cancelled_run_fires_run_cancelled():
    engine = bx.GraphEngine.compile(definition({"n": "n"}, [("__start__", "n"), ("n", "__end__")]),
                                    bx.NodeContext(), registry=registry_of(n=lambda input: None))
    recorder = Recorder()
    with_hooks(engine, [hook("cancelled", Phase.RunCancelled), hook("failed", Phase.RunFailed)],
               {"audit": recorder})
    config = bx.RunConfig()
    config.cancel_token = bx.CancelToken()
    config.cancel_token.cancel()
    with pytest.raises(RuntimeError, match="Run cancelled"):
        engine.run(config)
    assert recorder.event_types == ["run.cancelled"]


# -- the runtime's policies, on a graph of one Python node


@pytest.fixture
def chat():
    """A graph whose one node answers; its run admits the input's messages."""
    graph = definition({"reply": "reply"}, [("__start__", "reply"), ("reply", "__end__")],
                       {"messages": {"reducer": "append", "default": []}})
    return bx.GraphEngine.compile(graph, bx.NodeContext(), registry=registry_of(
        reply=lambda input: [bx.ChannelWrite("messages", [{"role": "assistant", "content": "hi"}])]))


def say(engine, text="hello", metadata=None):
    config = bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})
    return engine.run(config, metadata) if metadata else engine.run(config)


def test_hooks_fire_by_priority_then_by_id(chat):
    order = []
    callbacks = {name: (lambda n: lambda *args: order.append(n))(name) for name in "abc"}
    with_hooks(chat, [hook("c", target="c", priority=1), hook("b", target="b", priority=10),
                      hook("a", target="a", priority=10)], callbacks)
    say(chat)
    assert order == ["a", "b", "c"]


def test_a_blocking_failure_stops_the_hooks_after_it(chat):
    later = Recorder()
    with_hooks(chat, [hook("first", target="first", priority=2), hook("second", target="second", priority=1)],
               {"first": Recorder(fail=lambda *args: ValueError("no")), "second": later})
    with pytest.raises(bx.HookBoundaryBlocked):
        say(chat)
    assert later.calls == []


@pytest.mark.parametrize("idempotency, failures, calls, blocked", [
    (bx.HookIdempotency.Idempotent, 2, 3, False),
    (bx.HookIdempotency.Idempotent, 3, 3, True),
    (bx.HookIdempotency.NonIdempotent, 1, 1, True),
])
def test_only_idempotent_hooks_are_tried_again(chat, engine_made, idempotency, failures, calls, blocked):
    recorder = Recorder(fail=failing_times(failures))
    runtime = with_hooks(chat, [hook("flaky", idempotency=idempotency)], {"audit": recorder})
    if blocked:
        with pytest.raises(bx.HookBoundaryBlocked, match=f"after {calls} attempt"):
            say(chat)
    else:
        say(chat)
    assert len(recorder.calls) == calls
    statuses = [receipt["status"] for receipt in engine_made.hook_journal(runtime)[0]["receipts"]]
    assert statuses == ["Failed"] * failures + ["Succeeded"] * (calls - failures)


def test_a_blocked_node_is_not_tried_again_by_its_retry_policy(server):
    engine = agent(server)
    policy = bx.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms = 3, 1
    engine.set_retry_policy(policy)
    guard = Recorder(fail=lambda *args: ValueError("no"))
    with_hooks(engine, [hook("guard", Phase.BeforeProviderRequest,
                             idempotency=bx.HookIdempotency.NonIdempotent)], {"audit": guard})
    with pytest.raises(bx.HookBoundaryBlocked):
        engine.run(asks())
    assert len(guard.calls) == 1


def test_an_attempt_past_the_time_limit_counts_as_timed_out(chat, engine_made):
    slow = Recorder(fail=lambda *args: time.sleep(0.2))
    runtime = with_hooks(chat, [hook("slow", idempotency=bx.HookIdempotency.NonIdempotent)],
                         {"audit": slow}, timeout_ms=50)
    with pytest.raises(bx.HookBoundaryBlocked, match="over the time limit of 50 ms"):
        say(chat)
    [receipt] = engine_made.hook_journal(runtime)[0]["receipts"]
    assert receipt["status"] == "TimedOut"


METADATA = bx.RunMetadata(run_id="run-7", owner_scope="tenant-a")
Mapper = bx.HookInputMapperKind


@pytest.mark.parametrize("input_mapper, expected", [
    (mapper(Mapper.JsonPointer), {"source": "input", "message": {"role": "user", "content": "hello"},
                                  "thread_id": "", "step": 0}),
    (mapper(Mapper.JsonPointer, json_pointer="/message/content"), "hello"),
    (mapper(Mapper.JsonPointer, json_pointer="/absent"), None),
    (mapper(Mapper.Template, value_template={
        "run": "$run_id", "who": "$owner_scope", "what": "$type", "text": "$data/message/content",
        "missing": "$data/nothing", "cost": "$$5", "kept": [1, "plain", None]}),
     {"run": "run-7", "who": "tenant-a", "what": "message.admitted", "text": "hello", "missing": None,
      "cost": "$5", "kept": [1, "plain", None]}),
    (mapper(Mapper.HostMapper, host_mapper_id="runtime_event"),
     {"type": "message.admitted", "owner_scope": "tenant-a", "run_id": "run-7",
      "data": {"source": "input", "message": {"role": "user", "content": "hello"}, "thread_id": "",
               "step": 0}}),
], ids=["whole data", "pointer", "absent pointer", "template", "host mapper"])
def test_the_input_mapper_builds_the_callbacks_input(chat, input_mapper, expected):
    recorder = Recorder()
    with_hooks(chat, [hook("mapped", input_mapper=input_mapper)], {"audit": recorder})
    say(chat, metadata=METADATA)
    assert recorder.calls[0][0] == expected


def test_what_a_callback_does_to_its_arguments_reaches_no_other_call(chat):
    """A callback handed the whole data as its input may change either; its own retry and the
    next hook of the same event still get the event as it was."""
    meddled = []

    def meddle(input, event_type, data):
        input["message"]["content"] = "changed"
        data.clear()
        meddled.append(True)
        if len(meddled) == 1:
            raise ValueError("once more")

    recorder = Recorder()
    with_hooks(chat, [hook("meddling", target="meddle", priority=10), hook("watching")],
               {"meddle": meddle, "audit": recorder})
    say(chat)
    assert len(meddled) == 2
    [(input, _, data, _)] = recorder.calls
    assert input == data
    assert data["message"] == {"role": "user", "content": "hello"}


def is_(kind, field=Field.Type, pointer="", value=None):
    return predicate(kind, field, pointer, value)


@pytest.mark.parametrize("tree, fires", [
    (is_(TRUE), True),
    (is_(Kind.Equals, value="message.admitted"), True),
    (is_(Kind.Equals, Field.RunId, value="another run"), False),
    (is_(Kind.Exists, Field.OwnerScope), True),
    (is_(Kind.Exists, Field.DataPointer, "/message/role"), True),
    (is_(Kind.Exists, Field.DataPointer, "/message/tool_calls"), False),
    (data_equals("/message", {"role": "user", "content": "hello"}), True),
    (predicate(Kind.Not, children=[is_(TRUE)]), False),
    (predicate(Kind.Any, children=[is_(Kind.Exists, Field.DataPointer, "/nothing"), is_(TRUE)]), True),
    (predicate(Kind.All, children=[is_(TRUE), data_equals("/source", "resume")]), False),
], ids=lambda value: "" if not isinstance(value, bool) else ("fires" if value else "silent"))
def test_the_predicate_decides_whether_a_hook_fires(chat, tree, fires):
    recorder = Recorder()
    with_hooks(chat, [hook("picky", predicate=tree)], {"audit": recorder})
    say(chat, metadata=METADATA)
    assert len(recorder.calls) == (1 if fires else 0)


def test_each_message_of_the_input_is_admitted_on_its_own(chat):
    recorder = Recorder()
    with_hooks(chat, [hook("admit")], {"audit": recorder})
    chat.run(bx.RunConfig(input={"messages": [{"role": "user", "content": "one"},
                                              {"role": "user", "content": "two"}]}))
    assert [data["message"]["content"] for _, _, data, _ in recorder.calls] == ["one", "two"]


def test_a_refused_message_is_not_admitted(server):
    engine = agent(server)
    with_hooks(engine, [hook("no-secrets", predicate=data_equals("/message/content", "my password"))],
               {"audit": Recorder(fail=lambda *args: ValueError("secret"))})
    with pytest.raises(bx.HookBoundaryBlocked, match="MessageAdmitted"):
        engine.run(asks("my password"))
    assert engine.get_state("thread-1") is None and server.requests == []


# -- the callbacks and the runtime's lifetime


def test_the_callbacks_dict_is_read_at_every_attempt(chat):
    first, second = Recorder(), Recorder()
    callbacks = {"audit": first}
    with_hooks(chat, [hook("d", idempotency=bx.HookIdempotency.NonIdempotent)], callbacks)
    say(chat)
    callbacks["audit"] = second
    say(chat)
    del callbacks["audit"]
    with pytest.raises(bx.HookBoundaryBlocked, match="KeyError"):
        say(chat)
    assert (len(first.calls), len(second.calls)) == (1, 1)


def test_a_runtime_lives_as_long_as_an_engine_holds_it(chat):
    recorder = Recorder()
    with_hooks(chat, [hook("d")], {"audit": recorder})
    gc.collect()
    say(chat)
    assert len(recorder.calls) == 1
    chat.set_hook_runtime(None)
    say(chat)
    assert len(recorder.calls) == 1


def test_a_run_keeps_its_runtime_when_the_engine_lets_go_of_it_meanwhile(server):
    script_weather_turns(server)
    engine = agent(server)
    recorder = Recorder(fail=lambda event_type, data: engine.set_hook_runtime(None))
    with_hooks(engine, *every_phase_to(recorder))
    engine.run(asks())
    assert fired(recorder) == FIRST_TURN + TOOLS_AND_ANSWER
    server.enqueue(ScriptedReply(text="Again."))
    engine.run(asks(thread_id="thread-2"))
    assert len(recorder.calls) == len(FIRST_TURN + TOOLS_AND_ANSWER)


def test_set_hook_runtime_takes_a_runtime_or_none(chat):
    with pytest.raises(TypeError):
        chat.set_hook_runtime("hooks")
    assert "Pass None to clear it" in bx.GraphEngine.set_hook_runtime.__doc__
