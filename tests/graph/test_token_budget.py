"""RunConfig.model_token_budget as the built-in model nodes keep it: each call reserves a bound of
what it may use before it is sent, a call that could pass the budget is never sent, and the
reservation is settled with the call's usage."""


import pytest

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.model_server import ScriptedReply, ScriptedToolCall, Usage
from fixtures.provider_requests import output_cap_of
from fixtures.python_tools import Tool


def budgeted(text, budget, **fields):
    return asks(text, model_token_budget=budget, usage=bx.UsageAccumulator(),
                provider_outcomes=bx.ProviderOutcomes(), **fields)


def test_a_budget_of_one_token_stops_the_first_model_call_before_it_is_sent(model_server):
    store = bx.InMemoryCheckpointStore()
    engine = agent(schema_provider(model_server), store=store)
    config = budgeted("Hi", 1, thread_id="budget-1")

    with pytest.raises(bx.ProviderOutcomeError, match="could pass the run's model-token budget of 1") as raised:
        engine.run(config)

    assert model_server.requests == []
    assert (raised.value.node_name, raised.value.attempts) == ("model", 1)
    error = raised.value.outcome.failure.error
    assert (error.kind, error.retry_safety) == (bx.ProviderErrorKind.ResourceLimit, bx.ProviderRetrySafety.NotSent)
    assert [outcome.failure.error.kind for outcome in config.provider_outcomes.snapshot()] == [
        bx.ProviderErrorKind.ResourceLimit]
    authority = config.usage.authority_snapshot()
    assert (authority.charged, authority.reserved, authority.provider_effects) == (0, 0, [])

    # The thread keeps the step pending: with room in the budget, resuming sends the call.
    checkpoint = engine.get_state_history("budget-1")[0]
    result = engine.resume_from(budgeted("Hi", 100_000, thread_id="budget-1"), checkpoint.id)
    assert result.output["messages"][-1]["role"] == "assistant"
    assert len(model_server.requests) == 1


def test_a_call_within_the_budget_is_capped_reserved_and_settled(model_server):
    model_server.enqueue(ScriptedReply(text="Hello.", usage=Usage(30, 5)))
    config = budgeted("Hi", 10_000)
    agent(schema_provider(model_server)).run(config)

    request = model_server.requests[0]
    # The chat family sends no cap of its own: the node capped the call at what the budget left.
    assert 0 < output_cap_of(request.body) <= 10_000 - len(request.raw_body)
    authority = config.usage.authority_snapshot()
    assert (authority.charged, authority.reserved) == (35, 0)
    assert len(authority.provider_effects) == 1 and authority.provider_effects[0].startswith("provider_request:")


def test_a_call_whose_usage_nobody_reported_keeps_its_reservation(model_server):
    model_server.enqueue(ScriptedReply(text="Hello.", usage=None))
    config = budgeted("Hi", 10_000)
    agent(schema_provider(model_server)).run(config)

    authority = config.usage.authority_snapshot()
    assert authority.charged == 0
    assert authority.reserved > len(model_server.requests[0].raw_body)


def test_the_budget_counts_every_call_of_the_run(model_server):
    model_server.enqueue(
        ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", "{}")], usage=Usage(2_000, 900)),
        ScriptedReply(text="Rain.", usage=Usage(10, 1)))
    config = budgeted("Weather?", 3_000)
    with pytest.raises(bx.ProviderOutcomeError, match="2900 are already used or reserved"):
        agent(schema_provider(model_server), [Tool("weather")]).run(config)
    assert len(model_server.requests) == 1
    assert config.usage.authority_snapshot().charged == 2_900


def test_a_family_default_cap_that_does_not_fit_is_refused_not_lowered(model_server):
    # anthropic.messages sends max_tokens 1024 unless told otherwise.
    config = budgeted("Hi", 1_000)
    with pytest.raises(bx.ProviderOutcomeError, match=r"an output cap of 1024\)"):
        agent(schema_provider(model_server, "anthropic.messages")).run(config)
    assert model_server.requests == []


def test_a_budget_of_zero_sends_calls_uncapped(model_server):
    agent(schema_provider(model_server)).run(budgeted("Hi", 0))
    assert output_cap_of(model_server.requests[0].body) is None


def test_the_refusal_reaches_an_awaited_run_too(model_server):
    import asyncio

    async def go():
        return await agent(schema_provider(model_server)).run_async(budgeted("Hi", 1))

    with pytest.raises(bx.ProviderOutcomeError, match="model-token budget"):
        asyncio.run(go())
    assert model_server.requests == []
