"""Awaited runs whose model is slow to answer overlap on the one async runtime thread: a model call
of a built-in node waits without holding that thread, with the engine's default settings."""

import asyncio
import threading

import brindlax_engine as bx
from fixtures.agents import agent, asks, schema_provider
from fixtures.model_server import ModelServer, ScriptedReply, Usage

RUNS = 4


def test_gathered_awaited_runs_overlap_while_their_model_answers():
    # The server answers none of the calls before all of them have arrived: runs that queued
    # behind each other would never get an answer (the barrier breaks and every call fails).
    all_arrived = threading.Barrier(RUNS, timeout=30)

    def answer_once_all_arrived(request):
        try:
            all_arrived.wait()
        except threading.BrokenBarrierError:
            return ScriptedReply(status=503, error_message="the calls did not overlap")
        return ScriptedReply(text="Hello.", usage=Usage(3, 1))

    with ModelServer(responder=answer_once_all_arrived) as server:
        engine = agent(schema_provider(server, options=bx.ProviderRuntimeOptions(default_timeout_ms=60_000)))

        async def gathered():
            return await asyncio.gather(*(engine.run_async(asks(f"Hi {n}", thread_id=f"t{n}")) for n in range(RUNS)))

        results = asyncio.run(gathered())

    assert [result.output["messages"][-1]["content"] for result in results] == ["Hello."] * RUNS
