"""1,000 gathered run_async calls of a graph whose one llm_call node asks a model that answers
after 100 ms, with the engine's default settings (no worker pool, the provider's default limits),
against one such run alone; and the cost of tracing: model calls through an OpenInferenceProvider
with a real OpenTelemetry SDK tracer against the same calls untraced, to a model that answers at
once.

The model is a small asyncio server in a process of its own, so that it costs the engine's
process nothing: it answers every chat-completions request after its delay, in one write. Model
calls wait without holding the async runtime's thread, so the runs wait at once; the provider
keeps at most limits.max_operations (256) calls in flight, and the others wait their turn."""

import asyncio
import json
import multiprocessing

import brindlax_engine as bx
from timing import best_of, sized

RUNS = sized(1000, 5)
MODEL_DELAY_S = 0.1
TRACED_CALLS = sized(100, 2)
TRACED_ROUNDS = sized(30, 1)
GRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}],
}
COMPLETION = json.dumps({
    "id": "chatcmpl-bench", "object": "chat.completion", "created": 0, "model": "bench-model",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello."}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4},
}).encode()
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(COMPLETION)).encode() + b"\r\n\r\n" + COMPLETION)


async def read_request(reader) -> tuple[bytes, bytes]:
    """The head and the body of the next request on a connection."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    return head, await reader.readexactly(length)


async def answer(reader, writer, delay_s):
    try:
        while True:
            await read_request(reader)
            if delay_s:
                await asyncio.sleep(delay_s)
            writer.write(RESPONSE)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


def serve(ports, delay_s):
    async def main():
        server = await asyncio.start_server(lambda reader, writer: answer(reader, writer, delay_s), "127.0.0.1", 0,
                                            backlog=4096)
        ports.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def provider_for(port):
    descriptor = bx.load_provider_descriptor(json.dumps({
        "version": 1, "id": "bench", "revision": 1, "family": "openai.chat",
        "base_url": f"http://127.0.0.1:{port}/v1"}))
    return bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(default_timeout_ms=60_000))


def engine_for(port):
    return bx.GraphEngine.compile(GRAPH, bx.NodeContext(provider=provider_for(port), model="bench-model"))


def config(n):
    return bx.RunConfig(thread_id=f"t{n}", input={"messages": [{"role": "user", "content": f"Hi {n}"}]})


async def gathered(engine, runs):
    results = await asyncio.gather(*(engine.run_async(config(n)) for n in range(runs)))
    assert all(result.output["messages"][-1]["content"] == "Hello." for result in results)


def model_process(delay_s):
    """A started model server process, and its port."""
    processes = multiprocessing.get_context("spawn")
    ports = processes.Queue()
    model = processes.Process(target=serve, args=(ports, delay_s), daemon=True)
    model.start()
    return model, ports.get(timeout=30)


def gathered_runs() -> None:
    model, port = model_process(MODEL_DELAY_S)
    try:
        engine = engine_for(port)
        asyncio.run(gathered(engine, 10))  # connections opened, everything warmed up
        alone = best_of(3, lambda: asyncio.run(gathered(engine, 1)))
        all_at_once = best_of(3, lambda: asyncio.run(gathered(engine, RUNS)))
    finally:
        model.terminate()
    print(f"model calls: {RUNS} gathered runs whose model answers after {MODEL_DELAY_S * 1000:.0f} ms "
          f"{all_at_once:.2f} s, one such run alone {alone * 1000:.0f} ms, ratio {all_at_once / alone:.1f}")


def calls(provider, count):
    question = [bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("Hi")])]

    def call_all():
        for _ in range(count):
            outcome = provider.invoke(bx.make_provider_request(provider, "bench-model", question))
            assert outcome.text == "Hello."
    return call_all


def traced_calls() -> None:
    """Alternating rounds of the same calls untraced, traced through the OpenTelemetry API's no-op
    tracer (what the engine and the binding add: its spans do nothing) and traced through the SDK."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from opentelemetry.trace import NoOpTracer

    exporter = InMemorySpanExporter()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(exporter))
    model, port = model_process(0.0)
    try:
        untraced = provider_for(port)
        providers = {"untraced": untraced,
                     "no-op": bx.OpenInferenceProvider(untraced, NoOpTracer()),
                     "traced": bx.OpenInferenceProvider(untraced, tracer_provider.get_tracer("bench"))}
        for provider in providers.values():
            calls(provider, 50)()  # connections opened, everything warmed up
        rounds = {name: [] for name in providers}
        for _ in range(TRACED_ROUNDS):  # alternating short rounds, so all see the same machine
            for name, provider in providers.items():
                rounds[name].append(best_of(1, calls(provider, TRACED_CALLS)))
            exporter.clear()
    finally:
        model.terminate()
    plain_us, no_op_us, traced_us = (min(rounds[name]) / TRACED_CALLS * 1e6 for name in providers)
    print(f"tracing: a loopback model call {traced_us:.0f} us traced, {plain_us:.0f} us untraced, "
          f"ratio {traced_us / plain_us:.2f}")
    print(f"tracing: of the {traced_us - plain_us:.0f} us it adds, {no_op_us - plain_us:.0f} us with the API's no-op "
          f"tracer (the engine and the binding), {traced_us - no_op_us:.0f} us the SDK's spans")


def main() -> None:
    gathered_runs()
    traced_calls()


if __name__ == "__main__":
    main()
