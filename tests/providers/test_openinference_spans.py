"""What OpenInferenceProvider records: one OpenInference LLM span per call of the wrapped provider,
through a real OpenTelemetry SDK tracer, for a SchemaProvider and a Python provider against the
loopback model server, collected and streamed, answered and failed; spans of a graph's model calls
and where they sit in the caller's trace, from whichever thread they are sent; and no credential in
any span."""

import asyncio
import json

import pytest
from openinference.semconv.trace import MessageAttributes as Message
from openinference.semconv.trace import (
    OpenInferenceLLMProviderValues,
    OpenInferenceLLMSystemValues,
    OpenInferenceSpanKindValues,
)
from openinference.semconv.trace import SpanAttributes as Span
from openinference.semconv.trace import ToolCallAttributes as Call
from opentelemetry import trace
from opentelemetry.trace import StatusCode

import brindlax_engine as bx
from fixtures.graphs import AGENT_LOOP, END, START, definition, node_type
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage
from fixtures.programs import admitted, host_registry
from fixtures.provider_requests import Relay, user_message
from fixtures.python_tools import Tool
from fixtures.tracing import messages_of, unknown_attribute_names

KEY = "sk-trace-secret-key"
HEADER_VALUE = "tenant-secret-header-value"
CHUNK_EVENT = "llm.output_chunk"
MODES = [bx.ProviderMode.Collect, bx.ProviderMode.Stream]


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def schema_provider(server, family="openai.chat"):
    descriptor = bx.load_provider_descriptor(
        server.descriptor_source(family, headers={"x-tenant-token": HEADER_VALUE}))
    return bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000))


INNER = {"schema": schema_provider, "python": lambda server: Relay(schema_provider(server))}


def weather_request(provider, mode):
    controls = bx.ProviderControls()
    controls.temperature = 0.25
    controls.max_output_tokens = 64
    controls.system = "Answer briefly."
    return bx.make_provider_request(provider, "loopback-model", [user_message("Weather in Oslo?")],
                                    controls=controls, mode=mode)


def chunks_of(span):
    assert all(event.name == CHUNK_EVENT and list(event.attributes) == ["chunk"] for event in span.events)
    return [event.attributes["chunk"] for event in span.events]


@pytest.mark.parametrize("mode", MODES, ids=lambda mode: mode.name)
@pytest.mark.parametrize("inner", INNER)
def test_an_answered_call_makes_one_llm_span(server, tracing, inner, mode):
    server.enqueue(ScriptedReply(text="Rain, then sun.", usage=Usage(12, 5)))
    traced = bx.OpenInferenceProvider(INNER[inner](server), tracing.tracer)

    outcome = traced.invoke(weather_request(traced, mode))

    assert outcome.text == "Rain, then sun."
    [span] = tracing.spans()
    attributes = span.attributes
    assert unknown_attribute_names(attributes) == []
    assert attributes[Span.OPENINFERENCE_SPAN_KIND] == OpenInferenceSpanKindValues.LLM.value
    assert attributes[Span.LLM_MODEL_NAME] == "loopback-model"
    assert attributes[Span.LLM_SYSTEM] == OpenInferenceLLMSystemValues.OPENAI.value
    assert attributes[Span.LLM_PROVIDER] == OpenInferenceLLMProviderValues.OPENAI.value
    assert json.loads(attributes[Span.LLM_INVOCATION_PARAMETERS]) == {
        "temperature": 0.25, "max_output_tokens": 64, "stream": mode == bx.ProviderMode.Stream}
    assert messages_of(attributes, Span.LLM_INPUT_MESSAGES) == [
        {Message.MESSAGE_ROLE: "system", Message.MESSAGE_CONTENT: "Answer briefly."},
        {Message.MESSAGE_ROLE: "user", Message.MESSAGE_CONTENT: "Weather in Oslo?"}]
    assert messages_of(attributes, Span.LLM_OUTPUT_MESSAGES) == [
        {Message.MESSAGE_ROLE: "assistant", Message.MESSAGE_CONTENT: "Rain, then sun."}]
    assert (attributes[Span.LLM_TOKEN_COUNT_PROMPT], attributes[Span.LLM_TOKEN_COUNT_COMPLETION],
            attributes[Span.LLM_TOKEN_COUNT_TOTAL]) == (12, 5, 17)
    assert span.status.status_code == StatusCode.OK
    if mode == bx.ProviderMode.Stream:
        assert len(span.events) > 1 and "".join(chunks_of(span)) == "Rain, then sun."
    else:
        assert span.events == ()


@pytest.mark.parametrize("mode", MODES, ids=lambda mode: mode.name)
@pytest.mark.parametrize("inner", INNER)
def test_a_failed_call_makes_an_error_span_with_the_failures_message(server, tracing, inner, mode):
    server.enqueue(ScriptedReply(status=500, error_message="the model is down"))
    traced = bx.OpenInferenceProvider(INNER[inner](server), tracing.tracer)

    with pytest.raises(bx.ProviderOutcomeError) as failed:
        traced.invoke(weather_request(traced, mode))

    [span] = tracing.spans()
    assert span.status.status_code == StatusCode.ERROR
    assert span.status.description == str(failed.value)
    assert "the model is down" in span.status.description
    assert messages_of(span.attributes, Span.LLM_OUTPUT_MESSAGES) == []


def test_a_stream_that_fails_midway_keeps_the_chunks_that_arrived(server, tracing):
    server.enqueue(ScriptedReply(text="Rain, then sun.", fail_after_text="Rain"))
    traced = bx.OpenInferenceProvider(schema_provider(server), tracing.tracer)

    with pytest.raises(bx.ProviderOutcomeError) as failed:
        traced.invoke(weather_request(traced, bx.ProviderMode.Stream))

    [span] = tracing.spans()
    assert span.status.status_code == StatusCode.ERROR
    assert span.status.description == str(failed.value)
    assert chunks_of(span) == ["Rain"]


def test_a_call_that_throws_ends_its_span_with_the_exceptions_text(engine_made, tracing):
    traced = bx.OpenInferenceProvider(engine_made.test_provider("fail"), tracing.tracer)

    with pytest.raises(RuntimeError, match="test transport failed"):
        traced.invoke(bx.make_provider_request(traced, "m", [user_message("hi")]))

    [span] = tracing.spans()
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, "test transport failed")
    assert span.attributes[Span.LLM_SYSTEM] == "testing"  # a family the conventions do not name


@pytest.mark.parametrize("family, system, provider", [
    ("anthropic.messages", OpenInferenceLLMSystemValues.ANTHROPIC, OpenInferenceLLMProviderValues.ANTHROPIC),
    ("google.generate", OpenInferenceLLMSystemValues.VERTEXAI, OpenInferenceLLMProviderValues.GOOGLE),
    ("openai.responses", OpenInferenceLLMSystemValues.OPENAI, OpenInferenceLLMProviderValues.OPENAI),
])
def test_the_system_and_provider_follow_the_wire_family(server, tracing, family, system, provider):
    traced = bx.OpenInferenceProvider(schema_provider(server, family), tracing.tracer)
    traced.invoke(bx.make_provider_request(traced, "loopback-model", [user_message("hi")]))
    [span] = tracing.spans()
    assert (span.attributes[Span.LLM_SYSTEM], span.attributes[Span.LLM_PROVIDER]) == (system.value, provider.value)


# -- graphs and the caller's trace


def agent(provider):
    ctx = bx.NodeContext(provider=provider, model="loopback-model")
    ctx._pytools = [Tool("weather", answer=lambda arguments: f"rain in {arguments['city']}")]
    return bx.GraphEngine.compile(AGENT_LOOP, ctx)


def asks(text):
    return bx.RunConfig(input={"messages": [{"role": "user", "content": text}]})


def test_a_graph_run_makes_one_child_span_per_model_call(server, tracing):
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')],
                                 usage=Usage(20, 5)),
                   ScriptedReply(text="Rain in Oslo.", usage=Usage(40, 6)))
    engine = agent(bx.OpenInferenceProvider(schema_provider(server), tracing.tracer, span_name="agent.model"))

    with tracing.tracer.start_as_current_span("agent run") as run_span:
        result = engine.run(asks("Weather in Oslo?"))

    assert result.execution_trace == ["model", "tools", "model"]
    asking, answering = tracing.spans("agent.model")
    for span in (asking, answering):
        assert span.parent.span_id == run_span.get_span_context().span_id
        assert span.context.trace_id == run_span.get_span_context().trace_id
    [call] = messages_of(asking.attributes, Span.LLM_OUTPUT_MESSAGES)[0][Message.MESSAGE_TOOL_CALLS]
    assert call == {Call.TOOL_CALL_ID: "call-1", Call.TOOL_CALL_FUNCTION_NAME: "weather",
                    Call.TOOL_CALL_FUNCTION_ARGUMENTS_JSON: '{"city":"Oslo"}'}
    tool_message = messages_of(answering.attributes, Span.LLM_INPUT_MESSAGES)[2]
    assert tool_message == {Message.MESSAGE_ROLE: "tool", Message.MESSAGE_CONTENT: "rain in Oslo",
                            Message.MESSAGE_NAME: "weather", Message.MESSAGE_TOOL_CALL_ID: "call-1"}
    assert [span.attributes[Span.LLM_TOKEN_COUNT_TOTAL] for span in (asking, answering)] == [25, 46]
    assert unknown_attribute_names(asking.attributes) == unknown_attribute_names(answering.attributes) == []


def test_a_direct_call_without_a_current_span_starts_a_trace_of_its_own(server, tracing):
    traced = bx.OpenInferenceProvider(schema_provider(server), tracing.tracer)
    traced.invoke(bx.make_provider_request(traced, "loopback-model", [user_message("hi")]))
    traced.invoke(bx.make_provider_request(traced, "loopback-model", [user_message("again")]))
    first, second = tracing.spans()
    assert first.parent is None and second.parent is None
    assert first.context.trace_id != second.context.trace_id


def test_awaitable_runs_and_worker_threads_trace_every_call(server, tracing):
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"first": {"type": "llm_call"}, "second": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "first"}, {"from": "__start__", "to": "second"},
                  {"from": "first", "to": "__end__"}, {"from": "second", "to": "__end__"}],
    }
    ctx = bx.NodeContext(provider=bx.OpenInferenceProvider(schema_provider(server), tracing.tracer),
                         model="loopback-model")
    engine = bx.GraphEngine.compile(definition, ctx)
    engine.set_worker_count(2)  # the two calls run on pool threads Python has never seen

    async def run():
        return await engine.run_async(asks("ping"))

    asyncio.run(run())

    spans = tracing.spans()
    assert len(spans) == 2
    assert all(span.status.status_code == StatusCode.OK for span in spans)


ONE_CALL = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}],
}
PROGRAM = """
const main = program.graph("main");
main.channel("messages", {reducer: "append", default: []});
main.node("model", {type: "llm_call"});
main.edge(START, "model").edge("model", END);
program.entry(main, {output: "messages"});
"""


def traced_context(server, tracing):
    return bx.NodeContext(provider=bx.OpenInferenceProvider(schema_provider(server), tracing.tracer),
                          model="loopback-model")


def awaited_run(server, tracing):
    engine = bx.GraphEngine.compile(ONE_CALL, traced_context(server, tracing))

    async def run():
        await engine.run_async(asks("ping"))
    return lambda: asyncio.run(run())


def run_on_a_worker_pool(server, tracing):
    engine = bx.GraphEngine.compile(ONE_CALL, traced_context(server, tracing))
    engine.set_worker_count(2)
    return lambda: engine.run(asks("ping"))


def program_run(server, tracing):
    host = bx.LocalProgramHost(host_registry(), "team-a", bx.ProgramRunBudget(),
                               node_context=traced_context(server, tracing))
    version = admitted(host, PROGRAM)
    return lambda: host.run(version, {"messages": [{"role": "user", "content": "ping"}]}, bx.ProgramRunBudget())


ENGINE_THREAD_RUNS = {"run_async": awaited_run, "a worker pool's node": run_on_a_worker_pool,
                      "LocalProgramHost.run": program_run}


@pytest.mark.parametrize("make_run", ENGINE_THREAD_RUNS.values(), ids=ENGINE_THREAD_RUNS.keys())
def test_model_calls_on_engine_threads_nest_under_the_callers_span(server, tracing, make_run):
    server.enqueue(ScriptedReply(text="pong"))
    run = make_run(server, tracing)

    with tracing.tracer.start_as_current_span("caller") as caller:
        run()

    [call] = tracing.spans()
    assert call.parent.span_id == caller.get_span_context().span_id
    assert call.context.trace_id == caller.get_span_context().trace_id


def test_python_nodes_on_a_worker_pool_run_in_the_callers_context(tracing):
    seen = []
    registry = bx.GraphRegistry()
    registry.register_type("look", node_type(lambda input: seen.append(trace.get_current_span())))
    engine = bx.GraphEngine.compile(definition({"a": "look", "b": "look"}, [(START, "a"), (START, "b"),
                                                                         ("a", END), ("b", END)]),
                                    bx.NodeContext(), registry=registry)
    engine.set_worker_count(2)

    with tracing.tracer.start_as_current_span("caller") as caller:
        engine.run(bx.RunConfig())
    engine.run(bx.RunConfig())  # a later run without a span: nothing of the first is left

    assert seen[:2] == [caller, caller]
    assert not any(span.get_span_context().is_valid for span in seen[2:])


# -- secrets


@pytest.mark.parametrize("reply", [
    ScriptedReply(text="fine"),
    ScriptedReply(status=401, error_message="bad key"),
    ScriptedReply(status=401, error_message=f"bad key {KEY} for tenant {HEADER_VALUE}"),
], ids=["answered", "refused", "refused, repeating both"])
@pytest.mark.parametrize("mode", MODES, ids=lambda mode: mode.name)
def test_no_span_holds_the_api_key_or_a_header_value(server, tracing, reply, mode):
    server.enqueue(reply)
    traced = bx.OpenInferenceProvider(schema_provider(server), tracing.tracer)
    try:
        traced.invoke(bx.make_provider_request(traced, "loopback-model", [user_message("hi")], mode=mode))
    except bx.ProviderOutcomeError as refused:
        assert reply.status == 401
        assert KEY not in str(refused) and HEADER_VALUE not in str(refused)

    assert server.requests[0].headers["authorization"] == f"Bearer {KEY}"
    assert server.requests[0].headers["x-tenant-token"] == HEADER_VALUE
    [span] = tracing.spans()
    exported = span.to_json()
    assert KEY not in exported and HEADER_VALUE not in exported
    assert "authorization" not in exported.lower()
