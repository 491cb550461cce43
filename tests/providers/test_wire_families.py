"""Every wire family of the built-in provider policy, through one table of scenarios: a text
reply, a tool call and its result going back, the streamed events, usage, reasoning, an error
reply, an error event and a stream cut short. Each scenario runs once per family (and per mode
where both apply) against the loopback model server speaking that family's format, so a family
that behaves differently shows up as one failing row. The interactions family runs twice: in its
step-oriented form and in the older one of outputs and content events, which services still send."""

import json
from dataclasses import dataclass

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage
from fixtures.provider_requests import Recorder, request_for, user_message

KEY = "sk-loopback-secret"
Kind = bx.ProviderErrorKind
MODES = [bx.ProviderMode.Collect, bx.ProviderMode.Stream]
MODE_IDS = ["collect", "stream"]


@dataclass(frozen=True)
class Family:
    name: str
    reply_id: str  # the loopback server's id of its reply
    output_limit: str  # the family's word for stopping at the output limit
    rate_limited: str  # the vendor code of its rate-limit error body
    stream_error: str  # the vendor code of its error event
    commit: str  # the evidence of a complete stream
    reasoning: str  # the part its reasoning arrives as
    sends_reasoning_back: bool
    streams_arguments: bool  # tool arguments arrive in pieces, so a stream can cut them
    counts_before_the_end: bool  # a stream reports usage before the reply is complete
    steps: bool = False  # interactions in the step-oriented form

    @property
    def id(self):
        return self.name + (".steps" if self.steps else "")


FAMILIES = [
    Family("openai.chat", "chatcmpl-loopback", "length", "rate_limit_error", "server_error", "[DONE]",
           "Reasoning", False, True, False),
    Family("openai.responses", "resp_loopback", "max_output_tokens", "rate_limit_error", "server_error",
           "response.completed", "Reasoning", True, True, False),
    Family("anthropic.messages", "msg_loopback", "max_tokens", "rate_limit_error", "api_error", "message_stop",
           "Thinking", True, True, True),
    Family("google.generate", "gen-loopback", "MAX_TOKENS", "RESOURCE_EXHAUSTED", "INTERNAL", "finishReason",
           "Thought", True, False, True),
    Family("google.interactions", "v1_loopback", "max_output_tokens", "RESOURCE_EXHAUSTED", "INTERNAL",
           "interaction.complete", "Thought", True, False, False),
    Family("google.interactions", "v1_loopback", "max_output_tokens", "RESOURCE_EXHAUSTED", "INTERNAL",
           "interaction.completed", "Thought", True, True, False, steps=True),
]
FAMILY_IDS = [family.id for family in FAMILIES]
each_family = pytest.mark.parametrize("family", FAMILIES, ids=FAMILY_IDS)
each_mode = pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def family_provider(server, family):
    server.interaction_steps = family.steps
    descriptor = bx.load_provider_descriptor(server.descriptor_source(family.name))
    return bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000))


def weather_tool():
    return bx.ChatTool(name="weather", description="Weather for a city",
                       parameters={"type": "object", "properties": {"city": {"type": "string"}}})


def failed_call(provider, request):
    with pytest.raises(bx.ProviderOutcomeError) as raised:
        provider.invoke(request)
    return raised.value


# -- every family is spoken


def test_the_built_in_policy_names_these_five_families():
    families = [entry["family"] for entry in json.loads(bx.provider_policy_json())["families"]]
    assert sorted(families) == sorted({family.name for family in FAMILIES})


@each_family
def test_a_provider_is_built_for_every_family(server, family):
    provider = family_provider(server, family)
    assert (provider.get_name(), provider.family()) == ("loopback", family.name)
    assert provider.invoke(request_for(provider, "ping")).text == "You said: ping"
    assert server.requests[0].wire.family == family.name


# -- text


@each_family
@each_mode
def test_a_text_reply(server, family, mode):
    server.enqueue(ScriptedReply(text="Hello there", usage=Usage(7, 3)))
    provider = family_provider(server, family)
    outcome = provider.invoke(request_for(provider, "hi", mode=mode))

    assert outcome.failure is None and outcome.text == "Hello there"
    [message] = outcome.messages
    assert (message.role, message.id) == (bx.ProviderRole.Assistant, family.reply_id)
    assert [type(part).__name__ for part in message.parts] == ["Text"]
    assert outcome.completion.stop.kind == bx.ProviderStopKind.EndTurn
    assert outcome.completion.wire_envelope is not None
    assert server.requests[0].wire.user_texts(server.requests[0].body) == ["hi"]


# -- a tool call and its result


@each_family
@each_mode
def test_a_tool_call_round_trip(server, family, mode):
    server.enqueue(ScriptedReply(text="Let me look.",
                                 tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')]),
                   ScriptedReply(text="-3 C in Oslo."))
    provider = family_provider(server, family)
    question = user_message("Weather in Oslo?")
    first = provider.invoke(bx.make_provider_request(provider, "test-model", [question], [weather_tool()],
                                                     mode=mode))

    text, call = first.messages[0].parts
    assert text.value == "Let me look."
    assert isinstance(call, bx.ProviderToolCall)
    assert (call.id, call.name, call.kind, call.input) == (
        "call-1", "weather", bx.ProviderToolCallKind.ClientExecuted, {"city": "Oslo"})
    assert first.completion.stop.kind == bx.ProviderStopKind.ToolUse

    answer = bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-1", "-3 C")])
    conversation = [question, first.messages[0], answer]
    second = provider.invoke(bx.make_provider_request(provider, "test-model", conversation, [weather_tool()],
                                                      mode=mode))
    assert second.text == "-3 C in Oslo."
    sent = server.requests[1]
    assert sent.wire.tool_calls(sent.body) == [("call-1", "weather", {"city": "Oslo"})]
    assert sent.wire.tool_results(sent.body) == [("call-1", "-3 C")]


# -- streamed events


def streamed_events(server, family, reply):
    server.enqueue(reply)
    provider = family_provider(server, family)
    request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
    request.on_event = Recorder()
    outcome = provider.invoke(request)
    return outcome, request.on_event.events


@each_family
def test_streamed_events_follow_one_grammar(server, family):
    reply = ScriptedReply(text="Hi there", tool_calls=[ScriptedToolCall("call-1", "weather", '{"a": 1}')],
                          usage=Usage(3, 4))
    outcome, events = streamed_events(server, family, reply)
    kinds = [event.kind for event in events]

    assert kinds[:2] == ["Begin", "RawWire"] and events[0].value.generation == family.reply_id
    assert kinds[-2:] == ["ResponseEnvelope", "Commit"] and events[-1].value.evidence == family.commit
    assert [kinds.count(kind) for kind in ("MessageBegin", "MessageSeal", "Stop")] == [1, 1, 1]
    assert kinds.index("MessageBegin") < kinds.index("PartBegin")
    assert kinds.index("MessageSeal") < kinds.index("Stop")
    assert "RawWire" in kinds and "Fail" not in kinds
    begin = next(event.value for event in events if event.kind == "MessageBegin")
    assert (begin.vendor_id, begin.native_context.family) == (family.reply_id, family.name)
    assert outcome.text == "Hi there" and outcome.completion.stop.kind == bx.ProviderStopKind.ToolUse


@each_family
def test_each_part_opens_takes_its_deltas_and_seals_with_them(server, family):
    reply = ScriptedReply(text="Hi there", tool_calls=[ScriptedToolCall("call-1", "weather", '{"a": 1}')])
    _, events = streamed_events(server, family, reply)
    parts = {}
    for event in events:
        value = event.value
        if event.kind == "PartBegin":
            assert value.part.value not in parts
            parts[value.part.value] = {"kind": value.kind, "order": value.order, "deltas": [], "seal": None}
        elif event.kind == "PartDelta":
            assert parts[value.part.value]["seal"] is None
            parts[value.part.value]["deltas"].append(value.bytes)
        elif event.kind == "PartSeal":
            parts[value.part.value]["seal"] = value.snapshot

    assert sorted(parts) == [2, 3] and [part["order"] for part in parts.values()] == [0, 1]
    text, call = parts[2], parts[3]
    assert (text["kind"], "".join(text["deltas"]), text["seal"]) == (bx.ProviderPartKind.Text, "Hi there", "Hi there")
    assert call["kind"] == bx.ProviderPartKind.ToolCall
    assert json.loads(call["seal"]) == {"a": 1} and "".join(call["deltas"]) == call["seal"]


# -- usage


@each_family
@each_mode
def test_usage_is_reported(server, family, mode):
    server.enqueue(ScriptedReply(text="ok", usage=Usage(12, 5)))
    provider = family_provider(server, family)
    usage = provider.invoke(request_for(provider, "hi", mode=mode)).usage
    assert (usage.input_total.value, usage.output_total.value, usage.total.value) == (12, 5, 17)
    assert (usage.stage, usage.quality) == (bx.UsageStage.Final, bx.UsageQuality.Consistent)


@each_family
@each_mode
def test_a_reply_without_usage_reads_as_missing(server, family, mode):
    server.enqueue(ScriptedReply(text="no usage"))
    provider = family_provider(server, family)
    usage = provider.invoke(request_for(provider, "hi", mode=mode)).usage
    assert (usage.input_total, usage.stage) == (None, bx.UsageStage.Missing)


# -- stop reasons


@each_family
@each_mode
def test_stopping_at_the_output_limit(server, family, mode):
    server.enqueue(ScriptedReply(text="cut", finish_reason=family.output_limit))
    provider = family_provider(server, family)
    stop = provider.invoke(request_for(provider, "hi", mode=mode)).completion.stop
    assert (stop.kind, stop.raw) == (bx.ProviderStopKind.MaxTokens, family.output_limit)


# -- reasoning


@each_family
@each_mode
def test_reasoning_arrives_as_the_familys_part_and_goes_back(server, family, mode):
    server.enqueue(ScriptedReply(text="Done.", reasoning="Check the map", signature="sig-1"),
                   ScriptedReply(text="Again."))
    provider = family_provider(server, family)
    first = provider.invoke(request_for(provider, "hi", mode=mode))
    thought, text = first.messages[0].parts
    assert type(thought).__name__ == family.reasoning and text.value == "Done."
    assert first.text == "Done."
    if isinstance(thought, bx.Thinking):
        assert (thought.text, thought.signature) == ("Check the map", "sig-1")
    elif isinstance(thought, bx.Thought):
        assert (thought.summary, thought.signature) == (["Check the map"], "sig-1")
    elif thought.id:  # the responses family's reasoning item, with its summary
        assert (thought.id, thought.summary, thought.encrypted_content) == ("rs_loopback", ["Check the map"], "sig-1")
    else:  # a chat routing service's reasoning text
        assert (thought.content, thought.encrypted_content) == (["Check the map"], None)

    provider.invoke(bx.make_provider_request(provider, "test-model",
                                             [user_message("hi"), first.messages[0], user_message("again")]))
    sent = server.requests[1]
    assert sent.wire.reasoning_signatures(sent.body) == (["sig-1"] if family.sends_reasoning_back else [])


# -- failures


@each_family
@each_mode
def test_an_error_reply_is_classified_with_the_familys_code(server, family, mode):
    server.enqueue(ScriptedReply(status=429, error_message="slow down"))
    provider = family_provider(server, family)
    error = failed_call(provider, request_for(provider, "hi", mode=mode))
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_class, failure.http_status) == (
        Kind.RateLimited, bx.ProviderRetryClass.AfterReset, 429)
    assert failure.vendor_code == family.rate_limited
    assert str(error) == "The provider answered HTTP 429: slow down"


@each_family
def test_an_error_event_in_a_stream_is_a_remote_failure(server, family):
    server.enqueue(ScriptedReply(text="abcdefgh", fail_after_text="abcd", error_message="overloaded mid-way"))
    provider = family_provider(server, family)
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    failure = error.outcome.failure
    assert (failure.error.kind, failure.error.vendor_code) == (Kind.RemoteFailure, family.stream_error)
    assert str(error) == "The provider reported a failure: overloaded mid-way"
    assert error.outcome.text == "abcd"


@each_family
def test_a_stream_cut_short_is_truncated_with_what_arrived(server, family):
    server.enqueue(ScriptedReply(text="abcdefgh", cut_after_text="abcd"))
    provider = family_provider(server, family)
    request = request_for(provider, "hi", mode=bx.ProviderMode.Stream)
    request.on_event = Recorder()
    error = failed_call(provider, request)
    failure = error.outcome.failure
    assert (failure.error.kind, failure.error.retry_class, failure.error.retry_safety) == (
        Kind.Truncated, bx.ProviderRetryClass.Transient, bx.ProviderRetrySafety.OutputObserved)
    assert error.outcome.text == "abcd" and failure.partial.stop is None
    assert request.on_event.kinds[-1] == "Fail"


@each_family
def test_the_usage_of_a_stream_cut_short_is_never_final(server, family):
    server.enqueue(ScriptedReply(text="abcdefgh", usage=Usage(12, 5), running_usage=True, cut_after_text="abcd"))
    provider = family_provider(server, family)
    usage = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream)).outcome.usage
    if family.counts_before_the_end:
        assert (usage.input_total.value, usage.stage) == (12, bx.UsageStage.Partial)
    else:
        assert (usage.input_total, usage.stage) == (None, bx.UsageStage.Missing)


@each_family
def test_a_tool_call_cut_short_arrives_truncated(server, family):
    if not family.streams_arguments:
        pytest.skip(f"{family.name} sends a function call's arguments whole")
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')],
                                 cut_after_text='{\\"ci'))
    provider = family_provider(server, family)
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    [call] = error.outcome.failure.partial.messages[0].parts
    assert isinstance(call, bx.InvalidToolCall)
    assert (call.id, call.raw_fragment, call.reason) == ("call-1", '{"ci', bx.InvalidToolCallReason.Truncated)


@each_family
@each_mode
def test_a_malformed_reply_is_protocol_corrupt(server, family, mode):
    server.enqueue(ScriptedReply(text="abcdefgh", malformed=True))
    provider = family_provider(server, family)
    error = failed_call(provider, request_for(provider, "hi", mode=mode))
    assert error.outcome.failure.error.kind == Kind.ProtocolCorrupt
    assert str(error).startswith("The provider's reply is malformed: ")


# -- native replay


REPLAYING = [family for family in FAMILIES if family.name != "openai.chat"]


def sent_assistant_turn(family, body):
    """What a request of [user, assistant, user] sends for the assistant message."""
    if family.name == "openai.responses":
        return body["input"][1:-1]
    if family.name == "anthropic.messages":
        return body["messages"][1]["content"]
    if family.name == "google.generate":
        return body["contents"][1]["parts"]
    if family.name == "google.interactions":
        return body["input"][1]["content"]
    return body["messages"][1]


def replayed_items(family, message):
    """The wire items of a message as the family sends them back."""
    items = message.wire_output
    return items["parts"] if family.name == "google.generate" else items


def rich_reply():
    return ScriptedReply(text="Let me look.", reasoning="Check the map",
                         tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')])


def second_request(server, provider, reply_message):
    # It shows how the turn is sent back; a service would want its tool call answered first.
    server.refuses_unanswered_tool_calls = False
    provider.invoke(bx.make_provider_request(provider, "test-model",
                                             [user_message("hi"), reply_message, user_message("again")]))
    return server.requests[-1].body


@each_family
@each_mode
def test_every_reply_message_carries_its_native_replay_payload(server, family, mode):
    server.enqueue(rich_reply())
    provider = family_provider(server, family)
    [message] = provider.invoke(request_for(provider, "hi", mode=mode)).messages
    assert message.native.complete is True
    assert message.wire_output is not None


@pytest.mark.parametrize("family", REPLAYING, ids=[family.id for family in REPLAYING])
@each_mode
def test_a_reply_goes_back_to_its_family_as_the_family_sent_it(server, family, mode):
    server.enqueue(rich_reply())
    provider = family_provider(server, family)
    [message] = provider.invoke(request_for(provider, "hi", mode=mode)).messages
    message.parts = message.parts  # the same parts: still the payload's
    assert sent_assistant_turn(family, second_request(server, provider, message)) == replayed_items(family, message)


def test_a_chat_reply_goes_back_as_its_parts_say(server):
    [chat] = [family for family in FAMILIES if family.name == "openai.chat"]
    server.enqueue(rich_reply())
    provider = family_provider(server, chat)
    [message] = provider.invoke(request_for(provider, "hi")).messages
    assert "reasoning" in message.wire_output
    assert "reasoning" not in sent_assistant_turn(chat, second_request(server, provider, message))


@pytest.mark.parametrize("family", REPLAYING, ids=[family.id for family in REPLAYING])
def test_a_reply_whose_parts_were_changed_goes_back_as_its_parts_say(server, family):
    server.enqueue(rich_reply())
    provider = family_provider(server, family)
    [message] = provider.invoke(request_for(provider, "hi")).messages
    message.parts = [bx.Text("Edited answer.")]
    sent = sent_assistant_turn(family, second_request(server, provider, message))
    assert sent != replayed_items(family, message) and "Edited answer." in json.dumps(sent)


@each_family
def test_a_message_of_a_stream_cut_short_keeps_a_payload_that_is_not_complete(server, family):
    server.enqueue(ScriptedReply(text="abcdefgh", cut_after_text="abcd"))
    provider = family_provider(server, family)
    error = failed_call(provider, request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    [message] = error.outcome.failure.partial.messages
    assert message.native.complete is False
