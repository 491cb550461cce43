"""The classic agent loop of the built-in nodes, model -> tools -> model -> end: an "llm_call" node
asks a SchemaProvider served by the loopback model server, "tool_dispatch" runs Python tools, and
the "has_tool_calls" condition routes between them."""

import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.graphs import AGENT_LOOP, chain, definition, registry_of
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage
from fixtures.python_tools import PoolTool, Tool, raising

FAMILIES = ["openai.chat", "openai.responses", "anthropic.messages", "google.generate",
            "google.interactions"]


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def tool_answers(messages):
    return [(m["tool_name"], m["tool_status"], m["content"]) for m in messages if m["role"] == "tool"]


@pytest.mark.parametrize("family", FAMILIES)
def test_the_model_calls_a_sync_and_an_async_tool_and_answers(server, family):
    server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}'),
                                  ScriptedToolCall("call-2", "forecast", '{"city": "Oslo"}')],
                      usage=Usage(20, 5)),
        ScriptedReply(text="Rain today, sun tomorrow.", usage=Usage(40, 6)))
    weather = Tool("weather", answer=lambda arguments: f"rain in {arguments['city']}")
    forecast = PoolTool("forecast", answer=lambda arguments: "sun tomorrow")
    engine = agent(schema_provider(server, family), [weather, forecast])

    result = engine.run(asks("Weather in Oslo?"))

    assert result.execution_trace == ["model", "tools", "model"]
    messages = result.output["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "tool", "assistant"]
    assert [(c["id"], c["name"]) for c in messages[1]["tool_calls"]] == [("call-1", "weather"), ("call-2", "forecast")]
    assert tool_answers(messages) == [("weather", "succeeded", "rain in Oslo"),
                                      ("forecast", "succeeded", "sun tomorrow")]
    assert messages[4]["content"] == "Rain today, sun tomorrow."
    # The second turn sends the tool results back in the family's own terms.
    second = server.requests[1]
    assert second.wire.tool_results(second.body) == [("call-1", "rain in Oslo"), ("call-2", "sun tomorrow")]
    assert result.usage.input_total.value == 60 and len(result.provider_outcomes) == 2


def test_the_model_is_told_the_instructions_and_offered_every_tool(server):
    server.enqueue(ScriptedReply(text="Hello."))
    engine = agent(schema_provider(server), [Tool("weather"), PoolTool("forecast")])
    engine.run(asks("Hi"))
    body = server.requests[0].body
    assert body["model"] == "loopback-model"
    assert body["messages"][0] == {"role": "system", "content": "Use the tools."}
    assert [tool["function"]["name"] for tool in body["tools"]] == ["weather", "forecast"]


def test_a_conversation_of_chat_messages_is_taken_as_messages(server):
    server.enqueue(ScriptedReply(text="Noted."))
    earlier = bx.ChatMessage(role="assistant", content="", tool_calls=[bx.ToolCall(id="c0", name="clock", arguments="{}")])
    history = [bx.ChatMessage(role="user", content="What time is it?"), earlier,
               bx.ChatMessage(role="tool", content="noon", tool_call_id="c0", tool_name="clock"),
               bx.ChatMessage(role="user", content="Thanks")]
    result = agent(schema_provider(server), [Tool("clock")]).run(
        bx.RunConfig(input={"messages": history}))

    sent = server.requests[0].body["messages"]
    assert [m["role"] for m in sent] == ["system", "user", "assistant", "tool", "user"]
    assert sent[1]["content"] == "What time is it?" and sent[4]["content"] == "Thanks"
    assert result.output["messages"][2] == {"role": "tool", "content": "noon", "tool_call_id": "c0",
                                            "tool_name": "clock"}


def test_tool_errors_and_unknown_tools_go_back_to_the_model_as_tool_messages(server):
    server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}'),
                                  ScriptedToolCall("call-2", "teleport", "{}"),
                                  ScriptedToolCall("call-3", "forecast", "{}")]),
        ScriptedReply(text="Sorry, no weather today."))
    tools = [Tool("weather", answer=raising(ValueError("station offline"))),
             PoolTool("forecast", answer=raising(KeyError("days")))]
    result = agent(schema_provider(server), tools).run(asks("Weather?"))

    assert tool_answers(result.output["messages"]) == [
        ("weather", "failed", 'Tool "weather" failed: ValueError: station offline'),
        ("teleport", "failed", 'Unknown tool "teleport"'),
        ("forecast", "failed", "Tool \"forecast\" failed: KeyError: 'days'"),
    ]
    second = server.requests[1]
    assert [call_id for call_id, _ in second.wire.tool_results(second.body)] == ["call-1", "call-2", "call-3"]
    assert result.output["messages"][-1]["content"] == "Sorry, no weather today."


def test_node_written_arguments_holding_a_number_beyond_a_double_fail_that_call_only():
    # A provider's reply holding such a number arrives as an invalid call; a node's message is read here.
    call = {"id": "call-1", "name": "weather", "arguments": '{"days": 1e999999}'}

    def ask(input):
        return [bx.ChannelWrite("messages", {"role": "assistant", "content": "", "tool_calls": [call]})]

    ctx = bx.NodeContext()
    ctx._pytools = [Tool("weather")]
    engine = bx.GraphEngine.compile(
        definition({"model": "ask", "tools": "tool_dispatch"}, chain("model", "tools"),
                   {"messages": {"reducer": "append", "default": []}}),
        ctx, registry=registry_of(ask=ask))

    (answer,) = [m for m in engine.run(bx.RunConfig()).output["messages"] if m["role"] == "tool"]
    assert answer["tool_status"] == "failed" and "are not JSON" in answer["content"]


def test_a_streamed_run_tells_its_caller_of_a_call_to_a_tool_the_graph_does_not_have(server):
    server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "lookup_order", "{}"),
                                  ScriptedToolCall("call-2", "weather", "{}")]),
        ScriptedReply(text="I cannot look orders up."))
    events = []
    engine = agent(schema_provider(server), [Tool("weather")])

    engine.run_stream(asks("Where is my order?", stream_mode=bx.StreamMode.EVENTS), events.append)

    errors = [(event.node_name, event.data) for event in events if event.type == bx.GraphEvent.Type.ERROR]
    assert errors == [("tools", {"message": 'Unknown tool "lookup_order"', "tool": "lookup_order",
                                 "tool_call_id": "call-1"})]


def test_a_tool_that_cancels_the_run_ends_it_before_the_model_is_asked_again(server):
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "stop", "{}"),
                                             ScriptedToolCall("call-2", "weather", "{}")]))
    token = bx.CancelToken()
    stop, weather = Tool("stop", answer=lambda arguments: token.cancel() or "stopping"), Tool("weather")
    engine = agent(schema_provider(server), [stop, weather])
    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run(asks("Stop", cancel_token=token))
    assert len(stop.calls) == 1 and weather.calls == []
    assert len(server.requests) == 1


def test_a_refused_model_call_fails_the_model_node_with_its_outcome(server):
    server.enqueue(ScriptedReply(status=400, error_message="bad request"))
    with pytest.raises(bx.ProviderOutcomeError, match="HTTP 400: bad request") as raised:
        agent(schema_provider(server), []).run(asks("Hi"))
    assert raised.value.node_name == "model"
    assert raised.value.outcome.failure is not None


def test_the_model_node_refuses_config_it_does_not_know(server):
    definition = {**AGENT_LOOP, "nodes": {**AGENT_LOOP["nodes"],
                                          "model": {"type": "llm_call", "config": {"prompt": "Be brief."}}}}
    with pytest.raises(ValueError, match="llm_call node 'model': unknown config key 'prompt'"):
        agent(schema_provider(server), [], definition)


def test_a_graph_without_a_provider_validates_and_fails_when_the_model_runs():
    assert bx.validate(AGENT_LOOP)
    engine = bx.GraphEngine.compile(AGENT_LOOP, bx.NodeContext())
    with pytest.raises(RuntimeError, match="llm_call node 'model' has no provider"):
        engine.run(asks("Hi"))


UNREADABLE = 'The arguments of tool "echo" are not a JSON object'


@pytest.mark.parametrize("family", FAMILIES)
def test_calls_whose_arguments_are_no_json_object_are_answered_without_running(server, family):
    # The model's turn goes back to it with every call it made, so each one needs an answer.
    server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "echo", "not json"),
                                  ScriptedToolCall("call-2", "echo", '{"n": 1}'),
                                  ScriptedToolCall("call-3", "echo", "[1, 2]"),
                                  ScriptedToolCall("call-4", "echo", "")]),
        ScriptedReply(text="Done."))
    echo = Tool("echo", answer=lambda arguments: f"echo {arguments['n']}")
    result = agent(schema_provider(server, family), [echo]).run(asks("Echo"))

    assert [arguments for arguments, _ in echo.calls] == [{"n": 1}]
    second = server.requests[1]
    assert second.wire.tool_results(second.body) == [
        ("call-1", UNREADABLE), ("call-2", "echo 1"), ("call-3", UNREADABLE), ("call-4", UNREADABLE)]
    assert tool_answers(result.output["messages"])[0] == ("echo", "failed", UNREADABLE)
    assert result.output["messages"][-1]["content"] == "Done."


@pytest.mark.parametrize("family", FAMILIES)
def test_a_turn_of_only_unreadable_calls_is_answered_before_the_loop_ends(server, family):
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "echo", "not json")]),
                   ScriptedReply(text="Sorry, let me try again later."))
    echo = Tool("echo", answer=lambda arguments: "never")
    result = agent(schema_provider(server, family), [echo]).run(asks("Echo"))

    assert result.execution_trace == ["model", "tools", "model"]
    assert echo.calls == []
    assert server.requests[1].wire.tool_results(server.requests[1].body) == [("call-1", UNREADABLE)]
    assert result.output["messages"][-1]["content"] == "Sorry, let me try again later."


def test_a_run_cancelled_while_the_model_answers_ends_as_cancelled():
    token = bx.CancelToken()

    def cancel_then_stall(request):
        token.cancel()
        return ScriptedReply(text="too late", delay_s=2.0)

    with ModelServer(responder=cancel_then_stall) as stalling:
        engine = agent(schema_provider(stalling), [Tool("weather")])
        with pytest.raises(RuntimeError, match="Run cancelled during the provider call of node 'model'") as raised:
            engine.run(asks("Weather?", cancel_token=token))
    assert not isinstance(raised.value, bx.ProviderOutcomeError)


def test_a_failed_model_call_that_is_retried_stays_in_the_runs_records(server):
    server.enqueue(ScriptedReply(status=500, error_message="overloaded"), ScriptedReply(text="Hello.", usage=Usage(7, 2)))
    definition = {**AGENT_LOOP, "nodes": {**AGENT_LOOP["nodes"], "model": {
        "type": "llm_call", "retry_policy": {"max_retries": 1, "initial_delay_ms": 1}}}}
    result = agent(schema_provider(server), [], definition).run(asks("Hi"))

    assert [outcome.failure is not None for outcome in result.provider_outcomes] == [True, False]
    # The failed call's usage is unknown, so the run's total is unknown too, never undercounted.
    assert result.usage.input_total is None
