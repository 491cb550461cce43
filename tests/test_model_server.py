"""The loopback model server itself: the scripted replies come out in the chat completions format."""

import json
import urllib.error
import urllib.request

import pytest

from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall, Usage


def post(server, body):
    request = urllib.request.Request(server.base_url + "/chat/completions", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.read().decode()


def test_collected_reply_with_tool_call_and_usage():
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="hi", tool_calls=[ScriptedToolCall("c1", "f", '{"a": 1}')],
                                     usage=Usage(3, 2)))
        body = json.loads(post(server, {"model": "m", "messages": [{"role": "user", "content": "x"}]}))
    choice = body["choices"][0]
    assert choice["message"]["content"] == "hi"
    assert choice["message"]["tool_calls"][0]["function"] == {"name": "f", "arguments": '{"a": 1}'}
    assert choice["finish_reason"] == "tool_calls"
    assert body["usage"]["total_tokens"] == 5
    assert server.requests[0].body["messages"][0]["content"] == "x"


def test_streamed_reply_reassembles_and_ends_with_done():
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="Hello world", usage=Usage(1, 2)))
        raw = post(server, {"stream": True, "stream_options": {"include_usage": True}, "messages": []})
    events = [line[len("data: "):] for line in raw.split("\n\n") if line.startswith("data: ")]
    assert events[-1] == "[DONE]"
    chunks = [json.loads(e) for e in events[:-1]]
    text = "".join(c["choices"][0]["delta"].get("content") or "" for c in chunks if c["choices"])
    assert text == "Hello world"
    assert chunks[-1]["usage"]["prompt_tokens"] == 1


def test_scripted_http_error_uses_the_error_body():
    with ModelServer() as server:
        server.enqueue(ScriptedReply(status=429, error_message="slow down"))
        with pytest.raises(urllib.error.HTTPError) as error:
            post(server, {"messages": []})
    assert error.value.code == 429
    assert json.loads(error.value.read())["error"]["message"] == "slow down"


def test_default_reply_echoes_the_last_user_message():
    with ModelServer() as server:
        body = json.loads(post(server, {"messages": [{"role": "user", "content": "ping"}]}))
    assert body["choices"][0]["message"]["content"] == "You said: ping"


FAMILIES = [("openai.chat", False), ("openai.responses", False), ("anthropic.messages", False),
            ("google.generate", False), ("google.interactions", False), ("google.interactions", True)]


@pytest.mark.parametrize("family, steps", FAMILIES, ids=lambda value: str(value))
def test_a_tool_call_sent_back_without_its_result_is_refused_as_services_do(family, steps):
    import brindlax_engine as bx

    weather = bx.ChatTool(name="weather", description="Weather", parameters={"type": "object"})
    question = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("Weather in Oslo?")])
    with ModelServer() as server:
        server.interaction_steps = steps
        server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("call-1", "weather", '{"city": "Oslo"}')]),
                       ScriptedReply(text="-3 C"))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source(family)),
                                     bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
        asking = provider.invoke(bx.make_provider_request(provider, "m", [question], [weather])).messages[0]

        def ask(*then):
            return provider.invoke(bx.make_provider_request(provider, "m", [question, asking, *then], [weather]))

        with pytest.raises(bx.ProviderOutcomeError) as refused:
            ask(bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("And in Bergen?")]))
        answered = ask(bx.ProviderMessage(bx.ProviderRole.Tool, [bx.ProviderToolResult("call-1", "-3 C")]))
    assert refused.value.outcome.failure.error.http_status == 400
    assert str(refused.value).startswith("The provider answered HTTP 400: ")
    assert answered.text == "-3 C"
    assert len(server.requests) == 3
