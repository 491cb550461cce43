"""1,000 gathered run_async calls of a graph whose one llm_call node asks a model that answers
after 100 ms, with the engine's default settings (no worker pool, the provider's default limits),
against one such run alone.

The model is a small asyncio server in a process of its own, so that it costs the engine's
process nothing: it answers every chat-completions request after the delay, in one write. Model
calls wait without holding the async runtime's thread, so the runs wait at once; the provider
keeps at most limits.max_operations (256) calls in flight, and the others wait their turn."""

import asyncio
import json
import multiprocessing

import brindlax_engine as bx
from timing import best_of

RUNS = 1000
MODEL_DELAY_S = 0.1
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


async def answer(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            await reader.readexactly(length)
            await asyncio.sleep(MODEL_DELAY_S)
            writer.write(RESPONSE)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


def serve(ports):
    async def main():
        server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=4096)
        ports.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def engine_for(port):
    descriptor = bx.load_provider_descriptor(json.dumps({
        "version": 1, "id": "bench", "revision": 1, "family": "openai.chat",
        "base_url": f"http://127.0.0.1:{port}/v1"}))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(default_timeout_ms=60_000))
    return bx.GraphEngine.compile(GRAPH, bx.NodeContext(provider=provider, model="bench-model"))


def config(n):
    return bx.RunConfig(thread_id=f"t{n}", input={"messages": [{"role": "user", "content": f"Hi {n}"}]})


async def gathered(engine, runs):
    results = await asyncio.gather(*(engine.run_async(config(n)) for n in range(runs)))
    assert all(result.output["messages"][-1]["content"] == "Hello." for result in results)


def main() -> None:
    processes = multiprocessing.get_context("spawn")
    ports = processes.Queue()
    model = processes.Process(target=serve, args=(ports,), daemon=True)
    model.start()
    try:
        engine = engine_for(ports.get(timeout=30))
        asyncio.run(gathered(engine, 10))  # connections opened, everything warmed up
        alone = best_of(3, lambda: asyncio.run(gathered(engine, 1)))
        all_at_once = best_of(3, lambda: asyncio.run(gathered(engine, RUNS)))
    finally:
        model.terminate()
    print(f"model calls: {RUNS} gathered runs whose model answers after {MODEL_DELAY_S * 1000:.0f} ms "
          f"{all_at_once:.2f} s, one such run alone {alone * 1000:.0f} ms, ratio {all_at_once / alone:.1f}")


if __name__ == "__main__":
    main()
