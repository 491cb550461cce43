"""Streamed replies of 10,000, 20,000 and 40,000 events through the chat and generate-content
decoders: an ordinary stream (one piece of text per event, the envelope's members repeated in each)
against one whose every event brings a member of a fresh name that the decoder keeps.

A decoder finds the members it keeps by name; the two streams must cost about the same per event
whatever their length. Prints both times and their ratio for each length: a decoder whose cost
grows with the square of the names it keeps shows a ratio that doubles from row to row.

The server is a process of its own, so that it costs the engine's process nothing: it answers
every request with the stream in one write.
"""

import http.server
import json
import multiprocessing

import brindlax_engine as bx
from timing import best_of, sized

EVENTS = sized((10_000, 20_000, 40_000), (100,))


def chat_events(count: int, fresh: bool):
    for at in range(count):
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 0, "model": "bench-model",
                 "system_fingerprint": "fp_bench", "choices": [{"index": 0, "delta": {"content": "to"}}]}
        if fresh:
            chunk[f"x{at}"] = "v"
        yield chunk
    yield {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 0, "model": "bench-model",
           "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}


def generate_events(count: int, fresh: bool):
    for at in range(count):
        chunk = {"candidates": [{"content": {"role": "model", "parts": [{"text": "to"}]}, "index": 0}],
                 "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": at, "totalTokenCount": 3 + at},
                 "modelVersion": "bench-model", "responseId": "bench"}
        if fresh:
            chunk[f"x{at}"] = "v"
        yield chunk
    yield {"candidates": [{"content": {"role": "model", "parts": [{"text": "."}]}, "finishReason": "STOP",
                           "index": 0}], "modelVersion": "bench-model", "responseId": "bench"}


STREAMS = {"openai.chat": (chat_events, b"data: [DONE]\n\n"), "google.generate": (generate_events, b"")}


def stream_body(family: str, count: int, fresh: bool) -> bytes:
    events, end = STREAMS[family]
    return b"".join(b"data: " + json.dumps(event).encode() + b"\n\n" for event in events(count, fresh)) + end


def serve(body: bytes, ports) -> None:
    class Answer(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
    ports.put(server.server_address[1])
    server.serve_forever()


class StreamServer:
    """A server process that answers every request with `body`."""

    def __init__(self, body: bytes):
        ports = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=serve, args=(body, ports), daemon=True)
        self.process.start()
        self.base_url = f"http://127.0.0.1:{ports.get(timeout=30)}"

    def __enter__(self) -> "StreamServer":
        return self

    def __exit__(self, *exc_info) -> None:
        self.process.terminate()
        self.process.join()


def streamed_call(family: str, base_url: str):
    """A function that asks the server for its stream through a provider of `family` and returns
    the reply's text."""
    descriptor = bx.load_provider_descriptor(json.dumps(
        {"version": 1, "id": "bench", "revision": 1, "family": family, "base_url": base_url}))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="bench", default_timeout_ms=600_000))
    message = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("hi")])

    def call():
        request = bx.make_provider_request(provider, "bench-model", [message], mode=bx.ProviderMode.Stream)
        return provider.invoke(request).text

    return call


def timed(family: str, count: int, fresh: bool) -> float:
    with StreamServer(stream_body(family, count, fresh)) as server:
        call = streamed_call(family, server.base_url)
        assert call().startswith("toto")
        return best_of(7, call)


def main() -> None:
    for family in STREAMS:
        for count in EVENTS:
            ordinary = timed(family, count, fresh=False)
            fresh = timed(family, count, fresh=True)
            print(f"{family} stream of {count} events: ordinary {ordinary * 1e3:.1f} ms, "
                  f"a fresh name each {fresh * 1e3:.1f} ms, ratio {fresh / ordinary:.2f}")


if __name__ == "__main__":
    main()
