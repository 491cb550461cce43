"""SchemaProvider: the engine's own provider, speaking the chat completions format over HTTP to the
loopback model server. Construction, completions read through ProviderOutcome, the wire body it
sends, the requests it refuses and the one-shot prepared requests it makes."""

import json

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage
from fixtures.provider_requests import request_for, user_message

KEY = "sk-loopback-secret"
MODES = [bx.ProviderMode.Collect, bx.ProviderMode.Stream]
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def schema_provider(server, defaults=None, api_key=KEY, **descriptor_members):
    descriptor = bx.load_provider_descriptor(server.descriptor_source(**descriptor_members))
    options = bx.ProviderRuntimeOptions(api_key=api_key, default_timeout_ms=5000)
    return bx.SchemaProvider(descriptor, options, defaults or bx.SchemaProviderDefaults())


@pytest.fixture
def provider(server):
    return schema_provider(server)


# -- SchemaProviderDefaults


def test_defaults_start_empty():
    defaults = bx.SchemaProviderDefaults()
    assert (defaults.provider, defaults.responses_store) == (None, None)


@pytest.mark.parametrize("value, read", [(True, True), (0, False), (1, True), (None, None)])
def test_responses_store_takes_booleans_numbers_and_none(value, read):
    defaults = bx.SchemaProviderDefaults()
    defaults.responses_store = True
    defaults.responses_store = value
    assert defaults.responses_store is read


@pytest.mark.parametrize("value", ["yes", [True]])
def test_responses_store_refuses_other_objects(value):
    defaults = bx.SchemaProviderDefaults()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        defaults.responses_store = value
    assert defaults.responses_store is None


def test_routing_defaults_are_copied_in_and_out():
    routing = bx.OpenRouterRouting()
    routing.only = ["first"]
    defaults = bx.SchemaProviderDefaults()
    defaults.provider = routing
    routing.only = ["changed after"]
    read = defaults.provider
    read.only = ["changed on a copy"]
    assert defaults.provider.only == ["first"]
    defaults.provider = None
    assert defaults.provider is None


# -- construction


def test_a_descriptor_alone_builds_a_provider(server):
    provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source()))
    assert isinstance(provider, bx.Provider)
    assert (provider.get_name(), provider.family()) == ("loopback", "openai.chat")
    assert provider.invoke(request_for(provider, "ping")).text == "You said: ping"
    assert "authorization" not in server.requests[0].headers  # no key, no key header


@pytest.mark.parametrize("arguments", [(None,), ("descriptor",)])
def test_the_constructor_needs_a_validated_descriptor(arguments):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        bx.SchemaProvider(*arguments)


def test_the_provider_keeps_its_own_copy_of_the_options(server):
    descriptor = bx.load_provider_descriptor(server.descriptor_source())
    options = bx.ProviderRuntimeOptions(api_key="first-key")
    provider = bx.SchemaProvider(descriptor, options)
    options.api_key = "second-key"
    provider.invoke(request_for(provider, "hi"))
    assert server.requests[0].headers["authorization"] == "Bearer first-key"


@pytest.mark.parametrize("key", ["sk-a\r\nx-evil: 1", "sk-a\nb", "sk-a\0b", "sk-a\x0bb", "sk-a\x1f", "sk\x7f", "\x01sk"])
def test_an_api_key_that_could_forge_headers_is_refused(server, key):
    with pytest.raises(ValueError, match="line break or a NUL byte") as refused:
        schema_provider(server, api_key=key)
    assert key not in str(refused.value)


def test_a_python_provider_can_hand_on_a_schema_providers_preparation(server, provider):
    class Relay(bx.Provider):
        def __init__(self):
            super().__init__("python.relay")

        def get_name(self):
            return "relay"

        def prepare(self, request):
            return provider.prepare(request)

    relay = Relay()
    assert relay.invoke(request_for(relay, "relayed")).text == "You said: relayed"


# -- completions


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
def test_a_completion_with_text_a_tool_call_and_usage(server, provider, mode):
    server.enqueue(ScriptedReply(text="Let me look that up.",
                                 tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')],
                                 usage=Usage(12, 5)))
    outcome = provider.invoke(request_for(provider, "Weather in Oslo?", mode=mode))

    assert outcome.failure is None
    assert outcome.text == "Let me look that up."
    [message] = outcome.messages
    assert message.role == bx.ProviderRole.Assistant
    assert message.id == "chatcmpl-loopback"
    text, call = message.parts
    assert text.value == "Let me look that up."
    assert (call.id, call.name, call.kind, call.input) == (
        "call-1", "weather", bx.ProviderToolCallKind.ClientExecuted, {"city": "Oslo"})
    completion = outcome.completion
    assert (completion.stop.kind, completion.stop.raw) == (bx.ProviderStopKind.ToolUse, "tool_calls")
    usage = outcome.usage
    assert (usage.input_total.value, usage.output_total.value, usage.total.value) == (12, 5, 17)
    assert usage.provider_reported_total.value == 17
    assert (usage.stage, usage.quality) == (bx.UsageStage.Final, bx.UsageQuality.Consistent)
    assert completion.attempt.attempts == 1
    assert completion.wire_envelope["model"] == "loopback-model"
    assert "choices" not in completion.wire_envelope


@pytest.mark.parametrize("finish_reason, kind", [
    ("stop", bx.ProviderStopKind.EndTurn),
    ("length", bx.ProviderStopKind.MaxTokens),
    ("content_filter", bx.ProviderStopKind.ContentFilter),
    ("something_new", bx.ProviderStopKind.Unknown),
])
def test_stop_reasons_follow_the_familys_table(server, provider, finish_reason, kind):
    server.enqueue(ScriptedReply(text="x", finish_reason=finish_reason))
    stop = provider.invoke(request_for(provider, "hi")).completion.stop
    assert (stop.kind, stop.raw) == (kind, finish_reason)


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("arguments, finish_reason, reason", [
    ('{"city": ', "tool_calls", bx.InvalidToolCallReason.NotJson),
    ('{"city": ', "length", bx.InvalidToolCallReason.Truncated),
    ("", "tool_calls", bx.InvalidToolCallReason.Empty),
    ("[1, 2]", "tool_calls", bx.InvalidToolCallReason.Other),
])
def test_unreadable_tool_arguments_arrive_as_an_invalid_tool_call(server, provider, mode, arguments,
                                                                  finish_reason, reason):
    server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-9", "weather", arguments)],
                                 finish_reason=finish_reason))
    [part] = provider.invoke(request_for(provider, "hi", mode=mode)).messages[0].parts
    assert isinstance(part, bx.InvalidToolCall)
    assert (part.id, part.name, part.raw_fragment, part.reason) == ("call-9", "weather", arguments, reason)


def test_a_reply_without_usage_reads_as_missing(server, provider):
    server.enqueue(ScriptedReply(text="no usage"))
    usage = provider.invoke(request_for(provider, "hi")).usage
    assert (usage.input_total, usage.stage) == (None, bx.UsageStage.Missing)


# -- what goes over the wire


def weather_tool():
    return bx.ChatTool(name="weather", description="Weather for a city",
                       parameters={"type": "object", "properties": {"city": {"type": "string"}}})


def conversation():
    call = bx.ProviderToolCall()
    call.id, call.name, call.input = "call-1", "weather", {"city": "Oslo"}
    return [
        bx.ProviderMessage(bx.ProviderRole.Developer, [bx.Text("Answer in English.")]),
        user_message("Weather in Oslo?"),
        bx.ProviderMessage(bx.ProviderRole.Assistant,
                           [bx.Thinking("the user wants weather"), bx.Text("Checking."), call]),
        bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-1", "-3 C")]),
    ]


def test_the_request_goes_out_as_the_familys_wire_body(server, provider):
    controls = bx.ProviderControls()
    controls.system = "Be brief."
    controls.max_output_tokens = 50
    controls.temperature = 0.5
    controls.top_p = 0.9
    controls.reasoning_effort = "low"
    controls.service_tier = "flex"
    controls.required_tool = "weather"
    controls.parallel_tool_calls = False
    controls.store = False
    response_format = bx.ProviderResponseFormat()
    response_format.kind = bx.ProviderResponseFormat.Kind.JsonSchema
    response_format.name = "forecast"
    response_format.schema = {"type": "object"}
    controls.response_format = response_format
    request = bx.make_provider_request(provider, "loopback-model", conversation(), [weather_tool()], controls)
    prepared = provider.prepare(request)
    body = json.loads(prepared.encoded_body)

    assert body == {
        "model": "loopback-model",
        "messages": [
            {"role": "system", "content": "Be brief."},
            {"role": "developer", "content": "Answer in English."},
            {"role": "user", "content": "Weather in Oslo?"},
            {"role": "assistant", "content": "Checking.", "tool_calls": [
                {"id": "call-1", "type": "function",
                 "function": {"name": "weather", "arguments": '{"city":"Oslo"}'}}]},
            {"role": "tool", "tool_call_id": "call-1", "content": "-3 C"},
        ],
        "tools": [{"type": "function", "function": {
            "name": "weather", "description": "Weather for a city",
            "parameters": {"properties": {"city": {"type": "string"}}, "type": "object"}}}],
        "tool_choice": {"type": "function", "function": {"name": "weather"}},
        "parallel_tool_calls": False,
        "max_tokens": 50,
        "temperature": 0.5,
        "top_p": 0.9,
        "reasoning_effort": "low",
        "service_tier": "flex",
        "response_format": {"type": "json_schema",
                            "json_schema": {"name": "forecast", "schema": {"type": "object"}}},
        "store": False,
    }
    provider.dispatch(prepared)
    assert server.requests[0].raw_body.decode() == json.dumps(body, separators=(",", ":"))
    assert server.requests[0].path == "/v1/chat/completions"


def test_a_streamed_request_asks_for_the_stream_and_its_usage(server, provider):
    provider.invoke(request_for(provider, "hi", mode=bx.ProviderMode.Stream))
    body = server.requests[0].body
    assert (body["stream"], body["stream_options"]) == (True, {"include_usage": True})
    assert server.requests[0].headers["accept"] == "text/event-stream"


def test_text_and_images_go_as_content_blocks(server, provider):
    image = bx.ProviderImage("image/png", PNG, bx.ProviderImageDetail.Low)
    message = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("What is this?"), image])
    body = json.loads(provider.prepare(bx.make_provider_request(provider, "m", [message])).encoded_body)
    assert body["messages"][0]["content"] == [
        {"type": "text", "text": "What is this?"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64," + PNG, "detail": "low"}},
    ]


def policy_with_defaults(family_defaults, model_defaults):
    """The built-in policy with defaults for openai.chat and for its model gpt-6-luna."""
    document = json.loads(bx.provider_policy_json())
    family = next(f for f in document["families"] if f["family"] == "openai.chat")
    model = next(m for m in document["models"] if m["family"] == "openai.chat")
    family["defaults"].update(family_defaults)
    model["defaults"].update(model_defaults)
    return bx.load_provider_policy(json.dumps(document), bx.provider_codec_defaults_json())


def test_unset_controls_take_the_models_then_the_familys_defaults(server):
    policy = policy_with_defaults({"temperature": 0.7, "max_output_tokens": 100, "service_tier": "flex"},
                                  {"max_output_tokens": 1000})
    provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source(), policy))

    def body(model, **controls_set):
        controls = bx.ProviderControls()
        for name, value in controls_set.items():
            setattr(controls, name, value)
        request = request_for(provider, "hi", model=model, controls=controls)
        return json.loads(provider.prepare(request).encoded_body)

    known = body("gpt-6-luna")
    assert (known["max_tokens"], known["service_tier"]) == (1000, "flex")
    assert "temperature" not in known  # a default never sends what the model refuses
    other = body("another-model")
    assert (other["max_tokens"], other["temperature"]) == (100, 0.7)
    assert body("another-model", temperature=0.1)["temperature"] == 0.1


def set_control(name, value):
    def change(controls):
        setattr(controls, name, value)
    return change


def routing_only():
    routing = bx.OpenRouterRouting()
    routing.only = ["upstream"]
    return routing


REFUSALS = [
    (set_control("thinking_budget", 1024), bx.ProviderErrorKind.Unsupported,
     "openai.chat does not take the control 'thinking_budget'"),
    (set_control("previous_response_id", "resp-1"), bx.ProviderErrorKind.Unsupported,
     "does not take the control 'previous_response_id'"),
    (set_control("provider", routing_only()), bx.ProviderErrorKind.Unsupported,
     "'provider' is only sent to a routing service"),
    (set_control("temperature", 2.5), bx.ProviderErrorKind.InvalidRequest, "temperature 2.5 is outside 0 to 2"),
    (set_control("top_p", 1.5), bx.ProviderErrorKind.InvalidRequest, "top_p 1.5 is outside"),
    (set_control("reasoning_effort", "extreme"), bx.ProviderErrorKind.InvalidRequest,
     "reasoning_effort 'extreme' is not one openai.chat takes"),
    (set_control("max_output_tokens", 200000), bx.ProviderErrorKind.InvalidRequest,
     "max_output_tokens 200000 is above the output limit of gpt-6-luna"),
    (set_control("required_tool", "missing"), bx.ProviderErrorKind.InvalidRequest,
     "The required tool 'missing' is not among the request's tools"),
]


@pytest.mark.parametrize("change, kind, message", REFUSALS)
def test_requests_the_family_cannot_send_are_refused_before_sending(server, provider, change, kind, message):
    controls = bx.ProviderControls()
    change(controls)
    model = "gpt-6-luna" if "gpt-6-luna" in message else "loopback-model"
    prepared = provider.prepare(bx.make_provider_request(provider, model, [user_message("hi")],
                                                         controls=controls))
    assert prepared.valid is False
    assert prepared.error.kind == kind
    assert message in prepared.error.safe_message
    assert prepared.error.retry_safety == bx.ProviderRetrySafety.NotSent
    assert provider.dispatch(prepared).failure.error.kind == kind
    assert server.requests == []


@pytest.mark.parametrize("messages, message", [
    ([], "A request needs at least one message"),
    ([bx.ProviderMessage(bx.ProviderRole.User, [bx.Thinking("hm")])],
     "openai.chat cannot send a Thinking part in a user message (message 0)"),
    ([bx.ProviderMessage(bx.ProviderRole.Tool, [bx.Text("loose")])],
     "cannot send a Text part in a tool message"),
    ([bx.ProviderMessage(bx.ProviderRole.User, [bx.ProviderImage("image/png", PNG, bx.ProviderImageDetail.Original)])],
     "openai.chat has no image detail Original (message 0)"),
])
def test_messages_the_family_cannot_carry_are_refused(provider, messages, message):
    prepared = provider.prepare(bx.make_provider_request(provider, "m", messages))
    assert prepared.valid is False
    assert message in prepared.error.safe_message


def test_a_temperature_is_refused_for_models_that_take_none(provider):
    controls = bx.ProviderControls()
    controls.temperature = 0.2
    prepared = provider.prepare(request_for(provider, "hi", model="gpt-5-mini", controls=controls))
    assert prepared.error.safe_message == "The model 'gpt-5-mini' takes no temperature"


def routing_request(provider, controls):
    return json.loads(provider.prepare(request_for(provider, "hi", controls=controls)).encoded_body)


def test_a_routing_service_gets_the_routing_controls():
    defaults = bx.SchemaProviderDefaults()
    defaults.provider = routing_only()
    descriptor = bx.load_provider_descriptor(json.dumps({
        "version": 1, "id": "router", "revision": 1, "family": "openai.chat",
        "base_url": "https://openrouter.ai/api/v1"}))
    router = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(), defaults)  # prepared, never sent
    controls = bx.ProviderControls()
    controls.models = ["a/model", "b/model"]
    reasoning = bx.ChatReasoningOptions()
    reasoning.effort = "high"
    controls.chat_reasoning = reasoning
    controls.include_reasoning = True
    controls.usage_include = True
    body = routing_request(router, controls)
    assert body["provider"] == {"only": ["upstream"]}  # from the defaults
    assert (body["models"], body["reasoning"]) == (["a/model", "b/model"], {"effort": "high"})
    assert (body["include_reasoning"], body["usage"]) == (True, {"include": True})

    own = bx.OpenRouterRouting()
    own.order = ["first"]
    controls.provider = own
    assert routing_request(router, controls)["provider"] == {"order": ["first"]}


# -- prepared requests are one-shot, also when a real provider made them

CONSUMED = "^Prepared provider request has already been consumed$"


def test_a_prepared_request_reads_what_was_admitted(provider):
    controls = bx.ProviderControls()
    controls.max_output_tokens = 64
    prepared = provider.prepare(request_for(provider, "hi", model="gpt-6-luna", controls=controls,
                                            mode=bx.ProviderMode.Stream))
    assert (prepared.valid, prepared.consumed, prepared.error) == (True, False, None)
    assert (prepared.family, prepared.model, prepared.mode) == ("openai.chat", "gpt-6-luna", bx.ProviderMode.Stream)
    assert (prepared.descriptor.id, prepared.requires_native_custody) == ("loopback", False)
    assert bx.Provider.conservative_token_upper_bound(prepared) == len(prepared.encoded_body.encode()) + 64


def test_the_digest_names_what_would_be_sent(provider):
    def digest(text, model="m"):
        return bx.Provider.request_digest(provider.prepare(request_for(provider, text, model=model)))

    assert digest("hello") == digest("hello")
    assert len({digest("hello"), digest("hullo"), digest("hello", model="n")}) == 3


def test_a_dispatched_request_is_spent(server, provider):
    prepared = provider.prepare(request_for(provider, "hi"))
    assert provider.dispatch(prepared).text == "You said: hi"
    assert (prepared.consumed, prepared.valid) == (True, False)
    for use in (lambda: provider.dispatch(prepared), lambda: prepared.encoded_body,
                lambda: bx.Provider.request_digest(prepared)):
        with pytest.raises(RuntimeError, match=CONSUMED):
            use()
    assert len(server.requests) == 1


def test_a_request_is_spent_even_when_its_call_failed(server, provider):
    server.enqueue(ScriptedReply(status=400))
    prepared = provider.prepare(request_for(provider, "hi"))
    with pytest.raises(bx.ProviderOutcomeError):
        provider.dispatch(prepared)
    assert prepared.consumed
    with pytest.raises(RuntimeError, match=CONSUMED):
        provider.dispatch(prepared)


@pytest.mark.parametrize("stop_it, kind", [
    (lambda request: setattr(request, "cancel_token", cancelled_token()), bx.ProviderErrorKind.Cancelled),
    (lambda request: setattr(request, "timeout_ms", 0), bx.ProviderErrorKind.DeadlineExceeded),
], ids=["cancelled", "deadline-passed"])
def test_a_request_stopped_before_it_is_sent_never_reaches_the_server(server, provider, stop_it, kind):
    request = request_for(provider, "hi")
    stop_it(request)
    error = provider.invoke(request).failure.error
    assert (error.kind, error.retry_safety) == (kind, bx.ProviderRetrySafety.NotSent)
    assert server.requests == []


def cancelled_token():
    token = bx.CancelToken()
    token.cancel()
    return token
