"""What a SchemaProvider sends in each wire family besides the chat one: the request body a full
set of the family's controls and a whole conversation make, the policy's defaults, and the
controls and messages a family cannot send, which are refused before anything is sent."""

import json

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer
from fixtures.provider_requests import request_for, user_message

Kind = bx.ProviderErrorKind
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
WEATHER_PARAMETERS = {"type": "object", "properties": {"city": {"type": "string"}}}


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


def family_provider(server, family, defaults=None):
    descriptor = bx.load_provider_descriptor(server.descriptor_source(family))
    return bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(default_timeout_ms=5000),
                             defaults or bx.SchemaProviderDefaults())


def weather_tool():
    return bx.ChatTool(name="weather", description="Weather for a city", parameters=WEATHER_PARAMETERS)


def controls_with(**values):
    controls = bx.ProviderControls()
    for name, value in values.items():
        setattr(controls, name, value)
    return controls


def weather_call(metadata=None):
    call = bx.ProviderToolCall()
    call.id, call.name, call.input = "call-1", "weather", {"city": "Oslo"}
    call.wire_metadata = metadata
    return call


def conversation(*assistant_parts, lead=()):
    return [
        *lead,
        user_message("Weather in Oslo?"),
        bx.ProviderMessage(bx.ProviderRole.Assistant, [*assistant_parts, bx.Text("Checking."), weather_call()]),
        bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-1", "-3 C")]),
    ]


def sent_body(server, provider, messages, tools=(), controls=None, model="loopback-model"):
    """The body as prepared, after checking that it is what goes over the wire."""
    request = bx.make_provider_request(provider, model, messages, list(tools), controls or bx.ProviderControls())
    prepared = provider.prepare(request)
    assert prepared.valid, prepared.error and prepared.error.safe_message
    body = json.loads(prepared.encoded_body)
    provider.dispatch(prepared)
    assert server.requests[-1].body == body
    return body


def redacted(data):
    part = bx.RedactedThinking()
    part.data = data
    return part


def reasoning(item_id, summary, encrypted):
    part = bx.Reasoning()
    part.id, part.summary, part.encrypted_content = item_id, summary, encrypted
    return part


# -- openai.responses


def test_a_responses_request_with_its_controls(server):
    provider = family_provider(server, "openai.responses")
    schema = bx.ProviderResponseFormat()
    schema.kind, schema.name, schema.schema = bx.ProviderResponseFormat.Kind.JsonSchema, "forecast", {"type": "object"}
    controls = controls_with(system="Be brief.", max_output_tokens=50, temperature=0.5, top_p=0.9,
                             reasoning_effort="high", reasoning_summary="detailed",
                             verbosity=bx.ResponsesVerbosity.Low, truncation=bx.ResponsesTruncation.Auto,
                             responses_include=[bx.ResponsesInclude.ReasoningEncryptedContent], store=False,
                             service_tier="flex", required_tool="weather", parallel_tool_calls=False,
                             max_tool_calls=3, response_format=schema)
    messages = conversation(reasoning("rs_1", ["planned"], "enc-1"), bx.Thinking("another family's"),
                            lead=[bx.ProviderMessage(bx.ProviderRole.Developer, [bx.Text("Answer in English.")])])
    body = sent_body(server, provider, messages, [weather_tool()], controls)

    assert body == {
        "model": "loopback-model",
        "instructions": "Be brief.",
        "input": [
            {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "Answer in English."}]},
            {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Weather in Oslo?"}]},
            {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "planned"}],
             "encrypted_content": "enc-1"},
            {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Checking."}]},
            {"type": "function_call", "call_id": "call-1", "name": "weather", "arguments": '{"city":"Oslo"}'},
            {"type": "function_call_output", "call_id": "call-1", "output": "-3 C"},
        ],
        "tools": [{"type": "function", "name": "weather", "description": "Weather for a city",
                   "parameters": WEATHER_PARAMETERS, "strict": True}],
        "tool_choice": {"type": "function", "name": "weather"},
        "parallel_tool_calls": False,
        "max_tool_calls": 3,
        "max_output_tokens": 50,
        "temperature": 0.5,
        "top_p": 0.9,
        "reasoning": {"effort": "high", "summary": "detailed"},
        "text": {"verbosity": "low", "format": {"type": "json_schema", "name": "forecast", "schema": {"type": "object"}}},
        "service_tier": "flex",
        "store": False,
        "truncation": "auto",
        "include": ["reasoning.encrypted_content"],
    }
    assert server.requests[0].path == "/v1/responses"


def test_responses_reasoning_defaults_come_only_with_reasoning(server):
    provider = family_provider(server, "openai.responses")
    assert "reasoning" not in sent_body(server, provider, [user_message("hi")])
    body = sent_body(server, provider, [user_message("hi")], controls=controls_with(reasoning_effort="medium"))
    assert body["reasoning"] == {"effort": "medium", "summary": "auto"}  # the family's default summary


def test_responses_continue_an_earlier_response_by_its_messages(server):
    defaults = bx.SchemaProviderDefaults()
    defaults.responses_store = False
    provider = family_provider(server, "openai.responses", defaults)
    earlier = [user_message("first"), bx.ProviderMessage(bx.ProviderRole.Assistant, [bx.Text("one")])]
    body = sent_body(server, provider, [user_message("second")],
                     controls=controls_with(previous_response_history=earlier))
    assert [item["content"][0]["text"] for item in body["input"]] == ["first", "one", "second"]
    assert body["store"] is False  # the provider's default, for a request that does not say
    assert sent_body(server, provider, [user_message("x")], controls=controls_with(store=True))["store"] is True


# -- anthropic.messages


def test_a_messages_request_with_its_controls(server):
    provider = family_provider(server, "anthropic.messages")
    cache = bx.MessagesCacheControl()
    cache.ttl = bx.MessagesCacheTtl.OneHour
    choice = bx.MessagesToolChoice()
    choice.mode, choice.disable_parallel_tool_use = bx.MessagesToolChoiceMode.Auto, True
    schema = bx.ProviderResponseFormat()
    schema.kind, schema.schema = bx.ProviderResponseFormat.Kind.JsonSchema, {"type": "object"}
    controls = controls_with(system="Be brief.", max_output_tokens=2048, thinking_mode=bx.MessagesThinkingMode.Manual,
                             thinking_budget=1024, top_p=0.96, messages_tool_choice=choice, cache_control=cache,
                             output_effort=bx.MessagesOutputEffort.High, response_format=schema)
    messages = conversation(bx.Thinking("hm", "sig-1"), bx.Thinking("unsigned"), redacted("opaque"),
                            lead=[bx.ProviderMessage(bx.ProviderRole.System, [bx.Text("Answer in English.")])])
    body = sent_body(server, provider, messages, [weather_tool()], controls)

    assert body == {
        "model": "loopback-model",
        "max_tokens": 2048,
        "system": [{"type": "text", "text": "Be brief."}, {"type": "text", "text": "Answer in English."}],
        "messages": [
            {"role": "user", "content": [{"type": "text", "text": "Weather in Oslo?"}]},
            {"role": "assistant", "content": [
                {"type": "thinking", "thinking": "hm", "signature": "sig-1"},
                {"type": "redacted_thinking", "data": "opaque"},
                {"type": "text", "text": "Checking."},
                {"type": "tool_use", "id": "call-1", "name": "weather", "input": {"city": "Oslo"}}]},
            {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "call-1", "content": "-3 C",
                 "cache_control": {"type": "ephemeral", "ttl": "1h"}}]},
        ],
        "tools": [{"name": "weather", "description": "Weather for a city", "input_schema": WEATHER_PARAMETERS}],
        "tool_choice": {"type": "auto", "disable_parallel_tool_use": True},
        "thinking": {"type": "enabled", "budget_tokens": 1024},
        "top_p": 0.96,
        "output_config": {"effort": "high", "format": {"type": "json_schema", "schema": {"type": "object"}}},
    }
    assert server.requests[0].path == "/v1/messages"


def test_messages_merge_turns_of_one_role_and_mark_failed_results(server):
    provider = family_provider(server, "anthropic.messages")
    messages = [user_message("Weather?"),
                bx.ProviderMessage(bx.ProviderRole.Assistant, [weather_call()]),
                bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-1", "no service", True)]),
                user_message("Try again?")]
    body = sent_body(server, provider, messages)
    assert body["max_tokens"] == 1024  # the family's default output cap
    assert body["messages"][2] == {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call-1", "content": "no service", "is_error": True},
        {"type": "text", "text": "Try again?"}]}


# -- google.generate


def test_a_generate_request_with_its_controls(server):
    provider = family_provider(server, "google.generate")
    safety = bx.GeminiSafetySetting()
    safety.category, safety.threshold = bx.GeminiSafetyCategory.HateSpeech, bx.GeminiSafetyThreshold.BlockNone
    choice = bx.GeminiToolChoice()
    choice.mode, choice.allowed_function_names = bx.GeminiToolChoiceMode.Any, ["weather"]
    schema = bx.ProviderResponseFormat()
    schema.kind, schema.schema = bx.ProviderResponseFormat.Kind.JsonSchema, {"type": "object"}
    controls = controls_with(system="Be brief.", max_output_tokens=100, temperature=0.3, top_p=0.8,
                             thinking_budget=512, include_thoughts=True, safety_settings=[safety],
                             gemini_tool_choice=choice, response_format=schema)
    # A signature that came on text (a Thought without summary) goes back on that text.
    messages = [user_message("Weather in Oslo?"),
                bx.ProviderMessage(bx.ProviderRole.Assistant, [
                    thought(["plan"], "sig-plan"), bx.Text("Checking."), thought([], "sig-text"),
                    weather_call({"thoughtSignature": "sig-call"})]),
                bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-1", "-3 C")])]
    body = sent_body(server, provider, messages, [weather_tool()], controls)

    assert body == {
        "contents": [
            {"role": "user", "parts": [{"text": "Weather in Oslo?"}]},
            {"role": "model", "parts": [
                {"text": "plan", "thought": True, "thoughtSignature": "sig-plan"},
                {"text": "Checking.", "thoughtSignature": "sig-text"},
                {"functionCall": {"id": "call-1", "name": "weather", "args": {"city": "Oslo"}},
                 "thoughtSignature": "sig-call"}]},
            {"role": "user", "parts": [
                {"functionResponse": {"id": "call-1", "name": "weather", "response": {"output": "-3 C"}}}]},
        ],
        "systemInstruction": {"parts": [{"text": "Be brief."}]},
        "tools": [{"functionDeclarations": [{"name": "weather", "description": "Weather for a city",
                                             "parametersJsonSchema": WEATHER_PARAMETERS}]}],
        "toolConfig": {"functionCallingConfig": {"mode": "ANY", "allowedFunctionNames": ["weather"]}},
        "safetySettings": [{"category": "HARM_CATEGORY_HATE_SPEECH", "threshold": "BLOCK_NONE"}],
        "generationConfig": {"maxOutputTokens": 100, "temperature": 0.3, "topP": 0.8,
                             "responseMimeType": "application/json", "responseJsonSchema": {"type": "object"},
                             "thinkingConfig": {"thinkingBudget": 512, "includeThoughts": True}},
    }
    assert server.requests[0].path == "/v1/models/loopback-model:generateContent"


def thought(summary, signature):
    part = bx.Thought()
    part.summary, part.signature = summary, signature
    return part


def test_generate_puts_the_model_in_the_path_encoded(server):
    provider = family_provider(server, "google.generate")
    provider.invoke(request_for(provider, "hi", model="gemini 2/5?x", mode=bx.ProviderMode.Stream))
    assert server.requests[0].path == "/v1/models/gemini%202%2F5%3Fx:streamGenerateContent?alt=sse"
    assert "model" not in server.requests[0].body and "stream" not in server.requests[0].body


def test_generate_thinking_defaults_come_only_with_thinking(server):
    provider = family_provider(server, "google.generate")
    assert sent_body(server, provider, [user_message("hi")])["generationConfig"] == {"maxOutputTokens": 4096}
    body = sent_body(server, provider, [user_message("hi")], controls=controls_with(thinking_level="low"))
    assert body["generationConfig"]["thinkingConfig"] == {"thinkingLevel": "low", "includeThoughts": True}


def test_generate_may_keep_to_its_own_history(server):
    provider = family_provider(server, "google.generate")
    messages = conversation(bx.Thinking("another family's", "sig"))
    body = sent_body(server, provider, messages)
    assert all("thought" not in part for content in body["contents"] for part in content["parts"])
    native_only = controls_with(gemini_history_mode=bx.GeminiHistoryMode.NativeOnly)
    prepared = provider.prepare(bx.make_provider_request(provider, "m", messages, controls=native_only))
    assert prepared.error.kind == Kind.Unsupported
    assert "keeps to its own history" in prepared.error.safe_message and "Thinking part" in prepared.error.safe_message


# -- google.interactions


def test_an_interactions_request_with_its_controls(server):
    provider = family_provider(server, "google.interactions")
    choice = bx.GeminiToolChoice()
    choice.mode = bx.GeminiToolChoiceMode.Validated
    any_json = bx.ProviderResponseFormat()
    controls = controls_with(system="Be brief.", max_output_tokens=100, temperature=0.3, top_p=0.8,
                             thinking_level="low", thinking_summaries=False, gemini_tool_choice=choice,
                             response_format=any_json, previous_response_id="v1_0", store=True)
    body = sent_body(server, provider, conversation(thought(["plan"], "sig-plan")), [weather_tool()], controls)

    assert body == {
        "model": "loopback-model",
        "system_instruction": "Be brief.",
        "input": [
            {"role": "user", "content": [{"type": "text", "text": "Weather in Oslo?"}]},
            {"role": "model", "content": [
                {"type": "thought", "signature": "sig-plan", "summary": [{"type": "text", "text": "plan"}]},
                {"type": "text", "text": "Checking."},
                {"type": "function_call", "id": "call-1", "name": "weather", "arguments": {"city": "Oslo"}}]},
            {"role": "user", "content": [
                {"type": "function_result", "call_id": "call-1", "name": "weather", "result": "-3 C"}]},
        ],
        "tools": [{"type": "function", "name": "weather", "description": "Weather for a city",
                   "parameters": WEATHER_PARAMETERS}],
        "generation_config": {"max_output_tokens": 100, "temperature": 0.3, "top_p": 0.8, "thinking_level": "low",
                              "thinking_summaries": "none", "tool_choice": "validated"},
        "response_mime_type": "application/json",
        "previous_interaction_id": "v1_0",
        "store": True,
        "service_tier": "standard",  # the family's default
    }
    assert server.requests[0].path == "/v1/interactions"


def test_interactions_name_the_tools_a_required_choice_allows(server):
    provider = family_provider(server, "google.interactions")
    body = sent_body(server, provider, [user_message("hi")], [weather_tool()],
                     controls_with(required_tool="weather"))
    assert body["generation_config"]["tool_choice"] == {"allowed_tools": {"mode": "any", "tools": ["weather"]}}


# -- what a family cannot send


def gemini_level(level):
    return getattr(bx.GeminiThinkingLevel, level)


def anthropic_choice(mode):
    choice = bx.MessagesToolChoice()
    choice.mode = mode
    return choice


REFUSALS = [
    ("openai.responses", {"thinking_budget": 1024}, Kind.Unsupported,
     "openai.responses does not take the control 'thinking_budget'"),
    ("openai.responses", {"reasoning_summary": "brief"}, Kind.InvalidRequest,
     "reasoning_summary 'brief' is not one openai.responses takes"),
    ("openai.responses", {"previous_response_id": "resp_1", "previous_response_history": [user_message("x")]},
     Kind.InvalidRequest, "either by its id or by its messages, not both"),
    ("openai.responses", {"usage_include": True}, Kind.Unsupported,
     "openai.responses does not take the control 'usage_include'"),
    ("anthropic.messages", {"response_format": bx.ProviderResponseFormat()}, Kind.Unsupported,
     "anthropic.messages takes a response format only as a JSON schema"),
    ("anthropic.messages", {"reasoning_effort": "high"}, Kind.Unsupported,
     "anthropic.messages does not take the control 'reasoning_effort'"),
    ("anthropic.messages", {"service_tier": "auto"}, Kind.Unsupported,
     "anthropic.messages does not take the control 'service_tier'"),
    ("anthropic.messages", {"thinking_budget": 512}, Kind.InvalidRequest,
     "thinking_budget 512 is below the minimum of 1024"),
    ("anthropic.messages", {"thinking_budget": 2048}, Kind.InvalidRequest,
     "thinking_budget 2048 must be below max_output_tokens (1024)"),
    ("anthropic.messages", {"thinking_mode": bx.MessagesThinkingMode.Manual}, Kind.InvalidRequest,
     "Manual thinking needs a thinking_budget"),
    ("anthropic.messages", {"thinking_mode": bx.MessagesThinkingMode.Adaptive, "thinking_budget": 2048},
     Kind.InvalidRequest, "thinking_budget is for manual thinking, not adaptive thinking"),
    ("anthropic.messages", {"thinking_mode": bx.MessagesThinkingMode.Adaptive, "temperature": 0.5},
     Kind.InvalidRequest, "anthropic.messages takes no temperature while the model thinks"),
    ("anthropic.messages", {"thinking_mode": bx.MessagesThinkingMode.Adaptive, "top_p": 0.5},
     Kind.InvalidRequest, "top_p 0.5 is below 0.95, the least the model takes while it thinks"),
    ("anthropic.messages", {"required_tool": "weather",
                            "messages_tool_choice": anthropic_choice(bx.MessagesToolChoiceMode.Any)},
     Kind.InvalidRequest, "by required_tool or messages_tool_choice, not both"),
    ("anthropic.messages", {"messages_tool_choice": anthropic_choice(bx.MessagesToolChoiceMode.Tool)},
     Kind.InvalidRequest, "The required tool '' is not among the request's tools"),
    ("anthropic.messages", {"temperature": 1.5}, Kind.InvalidRequest, "temperature 1.5 is outside 0 to 1"),
    ("google.generate", {"thinking_budget": 1024, "thinking_level": "low"}, Kind.InvalidRequest,
     "A request sets a thinking budget or a thinking level, not both"),
    ("google.generate", {"thinking_level": "extreme"}, Kind.InvalidRequest,
     "thinking_level 'extreme' is not one google.generate takes"),
    ("google.generate", {"thinking_level": "low", "gemini_thinking_level": gemini_level("High")},
     Kind.InvalidRequest, "thinking_level 'low' and gemini_thinking_level 'high' disagree"),
    ("google.generate", {"parallel_tool_calls": False}, Kind.Unsupported,
     "google.generate does not take the control 'parallel_tool_calls'"),
    ("google.generate", {"store": True}, Kind.Unsupported, "google.generate does not take the control 'store'"),
    ("google.generate", {"models": ["fallback"]}, Kind.Unsupported,
     "google.generate does not take the control 'models'"),
    ("google.interactions", {"thinking_budget": 1024}, Kind.Unsupported,
     "google.interactions does not take the control 'thinking_budget'"),
    ("google.interactions", {"safety_settings": [bx.GeminiSafetySetting()]}, Kind.Unsupported,
     "google.interactions does not take the control 'safety_settings'"),
    ("google.interactions", {"service_tier": "priority"}, Kind.InvalidRequest,
     "service_tier 'priority' is not one google.interactions takes"),
]


@pytest.mark.parametrize("family, values, kind, message", REFUSALS,
                         ids=[f"{row[0]}-{'+'.join(row[1])}" for row in REFUSALS])
def test_controls_a_family_cannot_send_are_refused(server, family, values, kind, message):
    provider = family_provider(server, family)
    request = bx.make_provider_request(provider, "loopback-model", [user_message("hi")], [weather_tool()],
                                       controls_with(**values))
    prepared = provider.prepare(request)
    assert (prepared.valid, prepared.error.kind) == (False, kind)
    assert message in prepared.error.safe_message
    assert prepared.error.retry_safety == bx.ProviderRetrySafety.NotSent
    assert provider.dispatch(prepared).failure.error.kind == kind
    assert server.requests == []


def listed_input_call():
    call = bx.ProviderToolCall()
    call.id, call.name, call.input = "call-1", "weather", [1, 2]
    return call


MESSAGE_REFUSALS = [
    ("anthropic.messages", [user_message("hi"), bx.ProviderMessage(bx.ProviderRole.System, [bx.Text("late")])],
     "anthropic.messages takes system and developer messages only ahead of the conversation (message 1)"),
    ("google.interactions", [user_message("hi"), bx.ProviderMessage(bx.ProviderRole.Developer, [bx.Text("late")])],
     "google.interactions takes system and developer messages only ahead of the conversation (message 1)"),
    ("anthropic.messages",
     [bx.ProviderMessage(bx.ProviderRole.User, [bx.ProviderImage("image/png", PNG, bx.ProviderImageDetail.Low)])],
     "anthropic.messages takes no image detail (message 0)"),
    ("openai.responses",
     [bx.ProviderMessage(bx.ProviderRole.User, [bx.ProviderImage("image/png", PNG, bx.ProviderImageDetail.Original)])],
     "openai.responses has no image detail Original (message 0)"),
    ("google.generate", [bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-9", "x")])],
     "google.generate needs the tool call that the result for 'call-9' answers earlier in the request (message 0)"),
    ("google.interactions", [bx.ProviderMessage(bx.ProviderRole.User, [bx.Thinking("hm")])],
     "google.interactions cannot send a Thinking part in a user message (message 0)"),
    ("anthropic.messages", [bx.ProviderMessage(bx.ProviderRole.Assistant, [bx.Refusal()])],
     "anthropic.messages cannot send a Refusal part in an assistant message (message 0)"),
    ("google.generate", [bx.ProviderMessage(bx.ProviderRole.Assistant, [listed_input_call()])],
     "google.generate sends a tool call's input only as a JSON object (message 0)"),
    ("openai.responses",
     [bx.ProviderMessage(bx.ProviderRole.User, [bx.ProviderImage("image/png", PNG, bx.ProviderImageDetail(99))])],
     "The image detail of an image of message 0 is unknown (99)"),
    *[(family, [user_message("hi"), bx.ProviderMessage(bx.ProviderRole(9), [bx.Text("where to?")])],
       "The role of message 1 is unknown (9)")
      for family in ("openai.chat", "openai.responses", "anthropic.messages", "google.generate",
                     "google.interactions")],
]


@pytest.mark.parametrize("family, messages, message", MESSAGE_REFUSALS)
def test_messages_a_family_cannot_carry_are_refused(server, family, messages, message):
    provider = family_provider(server, family)
    prepared = provider.prepare(bx.make_provider_request(provider, "loopback-model", messages))
    assert prepared.valid is False
    assert message in prepared.error.safe_message


@pytest.mark.parametrize("family", ["openai.responses", "anthropic.messages", "google.generate",
                                    "google.interactions"])
def test_images_go_inline(server, family):
    provider = family_provider(server, family)
    image = bx.ProviderImage("image/png", PNG)
    body = sent_body(server, provider, [bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("What is it?"), image])])
    assert PNG in json.dumps(body) and "image/png" in json.dumps(body)
