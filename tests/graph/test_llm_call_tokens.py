"""The built-in "llm_call" node streams: a run that asks for tokens (StreamMode.TOKENS) gets the
model's text as LLM_TOKEN events of the node while it arrives, on every wire family, and the
reply it writes is the one a collected call writes."""

import pytest

import brindlax_engine as bx
from fixtures.agents import asks, schema_provider
from fixtures.graphs import chain, definition
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage

FAMILIES = ["openai.chat", "openai.responses", "anthropic.messages", "google.generate",
            "google.interactions"]
TOKEN = bx.GraphEvent.Type.LLM_TOKEN
ANSWER = "Your order left the warehouse today."


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def one_call(provider):
    graph = definition({"model": "llm_call"}, chain("model"), {"messages": {"reducer": "append", "default": []}})
    return bx.GraphEngine.compile(graph, bx.NodeContext(provider=provider, model="loopback-model"))


def reply():
    return ScriptedReply(text=ANSWER, tool_calls=[ScriptedToolCall("call-1", "track", '{"order": 7}')],
                         usage=Usage(12, 9), chunk_size=5)


def streamed(engine, mode):
    events = []
    result = engine.run_stream(asks("Where is my order?", stream_mode=mode), events.append)
    return result, [(event.node_name, event.data["token"]) for event in events if event.type == TOKEN]


@pytest.mark.parametrize("family", FAMILIES)
def test_a_run_that_asks_for_tokens_gets_the_replys_text_as_it_arrives(server, family):
    server.enqueue(reply(), reply())
    engine = one_call(schema_provider(server, family))

    collected = engine.run(asks("Where is my order?"))
    result, tokens = streamed(engine, bx.StreamMode.TOKENS)

    assert len(tokens) > 1 and {node for node, _ in tokens} == {"model"}
    assert "".join(token for _, token in tokens) == ANSWER
    assert server.requests[1].wire.streams(server.requests[1].path, server.requests[1].body)
    assert result.output == collected.output
    assert result.usage.output_total.value == collected.usage.output_total.value == 9


@pytest.mark.parametrize("mode", [bx.StreamMode.EVENTS | bx.StreamMode.UPDATES, None])
def test_a_run_that_does_not_ask_for_tokens_calls_the_model_collected(server, mode):
    server.enqueue(reply())
    engine = one_call(schema_provider(server))
    if mode is None:
        engine.run(asks("Where is my order?", stream_mode=bx.StreamMode.TOKENS))  # nobody listens
        tokens = []
    else:
        _, tokens = streamed(engine, mode)
    assert tokens == []
    assert not server.requests[0].wire.streams(server.requests[0].path, server.requests[0].body)
