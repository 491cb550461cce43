"""The built-in "intent_classifier" node: the model chooses one of the configured intents by calling
the one tool it is offered, and a conditional edge routes on the choice."""

import json

import pytest

import brindlax_engine as bx
from fixtures.agents import asks, schema_provider
from fixtures.graphs import FunctionNode
from fixtures.model_server import ScriptedReply, ScriptedToolCall

LABELS = {"billing": "invoices and payments", "bug": "something is broken", "other": "anything else"}
FAMILIES = ["openai.chat", "openai.responses", "anthropic.messages", "google.generate", "google.interactions"]


def triage(classifier_config=None):
    return {
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {}, "handled_by": {}},
        "nodes": {"classify": {"type": "intent_classifier", "config": {"labels": LABELS} if classifier_config is None else classifier_config},
                  **{label: {"type": "handle"} for label in LABELS}},
        "edges": [{"from": "__start__", "to": "classify"},
                  {"from": "classify", "condition": "route_channel", "routes": {label: label for label in LABELS}},
                  *({"from": label, "to": "__end__"} for label in LABELS)],
    }


def triage_engine(provider, classifier_config=None):
    registry = bx.GraphRegistry()
    registry.register_type("handle", lambda name, config, ctx: FunctionNode(
        name, lambda input: [bx.ChannelWrite("handled_by", name)]))
    ctx = bx.NodeContext(provider=provider, model="loopback-model")
    return bx.GraphEngine.compile(triage(classifier_config), ctx, registry=registry)


def chooses(intent):
    return ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "choose_intent", json.dumps({"intent": intent}))])


@pytest.mark.parametrize("intent", list(LABELS))
def test_the_models_choice_routes_the_run(model_server, intent):
    model_server.enqueue(chooses(intent))
    result = triage_engine(schema_provider(model_server)).run(asks("My invoice is wrong"))

    assert result.execution_trace == ["classify", intent]
    assert (result.output["route"], result.output["handled_by"]) == (intent, intent)
    # The choice stays out of the conversation.
    assert [m["role"] for m in result.output["messages"]] == ["user"]
    body = model_server.requests[0].body
    assert [tool["function"]["name"] for tool in body["tools"]] == ["choose_intent"]
    intent_schema = body["tools"][0]["function"]["parameters"]["properties"]["intent"]
    assert intent_schema["enum"] == list(LABELS)
    assert body["tool_choice"] == {"type": "function", "function": {"name": "choose_intent"}}


@pytest.mark.parametrize("family", FAMILIES)
def test_every_family_answers_with_the_choice_tool(model_server, family):
    model_server.enqueue(chooses("bug"))
    result = triage_engine(schema_provider(model_server, family)).run(asks("It crashes"))
    assert result.output["handled_by"] == "bug"


@pytest.mark.parametrize("reply, message", [
    (ScriptedReply(text="It is a bug."), "the model's reply chose no intent"),
    (chooses("refund"), "the model chose the intent 'refund', which is not one of billing, bug, other"),
], ids=["free-text", "unknown-intent"])
def test_a_reply_that_chooses_no_label_fails_the_node(model_server, reply, message):
    model_server.enqueue(reply)
    with pytest.raises(RuntimeError, match=message) as raised:
        triage_engine(schema_provider(model_server)).run(asks("Hm"))
    assert raised.value.node_name == "classify"


def test_the_choice_can_go_to_a_channel_of_its_own(model_server):
    model_server.enqueue(chooses("billing"))
    graph = {"channels": {"messages": {"reducer": "append", "default": []}, "topic": {}},
             "nodes": {"classify": {"type": "intent_classifier",
                                    "config": {"labels": ["billing", "bug"], "channel": "topic"}}},
             "edges": [{"from": "__start__", "to": "classify"}, {"from": "classify", "to": "__end__"}]}
    ctx = bx.NodeContext(provider=schema_provider(model_server), model="loopback-model")
    assert bx.GraphEngine.compile(graph, ctx).run(asks("Pay")).output["topic"] == "billing"


@pytest.mark.parametrize("config", [
    {},
    {"labels": ["only"]},
    {"labels": ["a", "a"]},
    {"labels": ["a", ""]},
    {"labels": "a,b"},
    {"labels": ["a", "b"], "choices": 2},
], ids=["none", "one", "twice", "empty", "text", "unknown-key"])
def test_a_config_it_cannot_use_is_refused_when_the_graph_compiles(model_server, config):
    with pytest.raises(ValueError, match="intent_classifier node 'classify'"):
        triage_engine(schema_provider(model_server), config)
