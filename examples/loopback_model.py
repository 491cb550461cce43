"""A stand-in model for trying brindlax_engine without a model service.

It is a small HTTP server on 127.0.0.1 that speaks the `openai.chat` wire format (chat
completions, collected or streamed as server-sent events), so a `SchemaProvider` talks to it as
it would to a real endpoint. What the "model" answers is up to you: a function that reads the
request's JSON body and returns a `Reply`.

    def answer(body):                       # body["messages"]: the conversation, as sent
        return Reply(text="Hello!")

    with LoopbackModel(answer) as model:
        descriptor = bx.load_provider_descriptor(model.descriptor_source())
        provider = bx.SchemaProvider(descriptor)

This file depends on the standard library only; copy it beside your own script.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

# A JSON object as `json.loads` gives it: a request body, a reply, one chunk of a stream.
JSONObject = dict[str, Any]


@dataclass
class ToolCall:
    """A call of a tool that the model asks for; `arguments` is JSON text."""

    id: str
    name: str
    arguments: str = "{}"


@dataclass
class Reply:
    """What the model answers: text, calls of tools, or both, and the tokens it says it used."""

    text: str = ""
    tool_calls: list[ToolCall] = field(default_factory=list)
    input_tokens: int = 0
    output_tokens: int = 0

    def message(self) -> JSONObject:
        message: JSONObject = {"role": "assistant", "content": self.text or None}
        if self.tool_calls:
            message["tool_calls"] = [
                {"id": call.id, "type": "function", "function": {"name": call.name, "arguments": call.arguments}}
                for call in self.tool_calls
            ]
        return message

    def finish_reason(self) -> str:
        return "tool_calls" if self.tool_calls else "stop"

    def usage(self) -> JSONObject:
        return {"prompt_tokens": self.input_tokens, "completion_tokens": self.output_tokens,
                "total_tokens": self.input_tokens + self.output_tokens}


def _completion(reply: Reply, model: str) -> JSONObject:
    choice = {"index": 0, "message": reply.message(), "finish_reason": reply.finish_reason()}
    return {"id": "chatcmpl-loopback", "object": "chat.completion", "model": model, "choices": [choice],
            "usage": reply.usage()}


def _stream_chunks(reply: Reply, model: str) -> list[JSONObject]:
    """The reply as the chunks of a streamed completion: its text word by word, then its calls."""

    def chunk(delta: JSONObject, finish_reason: str | None = None) -> JSONObject:
        return {"id": "chatcmpl-loopback", "object": "chat.completion.chunk", "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}

    chunks = [chunk({"role": "assistant", "content": ""})]
    words = reply.text.split(" ")
    chunks += [chunk({"content": word if i == 0 else " " + word}) for i, word in enumerate(words) if reply.text]
    for index, call in enumerate(reply.tool_calls):
        chunks.append(chunk({"tool_calls": [{"index": index, "id": call.id, "type": "function",
                                             "function": {"name": call.name, "arguments": call.arguments}}]}))
    chunks.append(chunk({}, reply.finish_reason()))
    chunks.append({"id": "chatcmpl-loopback", "object": "chat.completion.chunk", "model": model, "choices": [],
                   "usage": reply.usage()})
    return chunks


class LoopbackModel:
    """The server. `answer(body)` is called once per request, on a server thread."""

    def __init__(self, answer: Callable[[JSONObject], Reply]) -> None:
        self.answer = answer
        self.requests: list[JSONObject] = []  # every request body, in the order they came
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._thread = threading.Thread(target=self._server.serve_forever, name="loopback-model", daemon=True)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}/v1"

    def descriptor_source(self) -> str:
        """A provider descriptor (JSON text) whose endpoint is this server (docs/provider-descriptors.md)."""
        return json.dumps({"version": 1, "id": "loopback", "revision": 1, "family": "openai.chat",
                           "base_url": self.base_url})

    def start(self) -> "LoopbackModel":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self) -> "LoopbackModel":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        model = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body: JSONObject = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
                model.requests.append(body)
                reply = model.answer(body)
                name = body.get("model", "loopback-model")
                if body.get("stream"):
                    self._send(200, "text/event-stream", "".join(
                        f"data: {json.dumps(chunk)}\n\n" for chunk in _stream_chunks(reply, name)) + "data: [DONE]\n\n")
                else:
                    self._send(200, "application/json", json.dumps(_completion(reply, name)))

            def _send(self, status: int, content_type: str, text: str) -> None:
                payload = text.encode()
                self.send_response(status)
                self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, format: str, *args: Any) -> None:  # keep the example's output clean
                pass

        return Handler
