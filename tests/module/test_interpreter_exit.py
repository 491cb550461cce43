"""Python exiting while daemon threads are inside the engine must let the process end normally:
a blocking call that returns during exit may not get Python back, and an engine thread that is
inside a node, tool, store or callback written in Python finishes it first; the process never
aborts."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).parents[1]

# Builds garbage first, so that finalization takes long enough for the call to return during it.
# (Five million one-item lists: made through map, which takes a third of a comprehension's time,
# and as slow to free.)
PROLOGUE = """
    import json, socket, sys, threading, time
    import brindlax_engine as bx
    junk = [*map(list, zip(range(5_000_000)))]
"""

SILENT_PROVIDER = """
    from fixtures.provider_requests import request_for
    silent = socket.create_server(("127.0.0.1", 0))  # accepts the connection, never answers
    descriptor = bx.load_provider_descriptor(json.dumps({
        "version": 1, "id": "silent", "revision": 1, "family": "openai.chat",
        "base_url": f"http://127.0.0.1:{silent.getsockname()[1]}/v1"}))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-test", default_timeout_ms=150))
"""

CALLS = {
    "Provider.invoke": SILENT_PROVIDER + """
    call = lambda: provider.invoke(request_for(provider, "hi"))
""",
    "GraphEngine.run": SILENT_PROVIDER + """
    engine = bx.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append", "default": []}},
         "nodes": {"model": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}]},
        bx.NodeContext(provider=provider, model="m"))
    call = lambda: engine.run(bx.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
""",
}
# The same run with hooks after the provider call: they fire while the interpreter is going away.
CALLS["GraphEngine.run with hooks"] = CALLS["GraphEngine.run"] + """
    def hook(phase):
        data = bx.HookDefinitionData()
        data.definition_id, data.phase, data.target_id = phase.name, phase, "audit"
        return bx.HookDefinition.create(data)
    engine.set_hook_runtime(bx.create_hook_runtime(
        [hook(bx.HookPhase.AfterProviderResponse), hook(bx.HookPhase.RunFailed)],
        {"audit": lambda input, event_type, data: None}))
"""


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_call_returning_during_exit_lets_the_process_end(call):
    script = textwrap.dedent(PROLOGUE) + textwrap.dedent(call) + textwrap.dedent("""
        threading.Thread(target=call, daemon=True).start()
        print("leaving", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=TESTS, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")


# Each starts a daemon thread that runs the engine in a loop and returns once a run is inside
# the Python code named; that code stays there a while, so that exit begins meanwhile.
INSIDE = """
    from fixtures.graphs import chain, definition, registry_of
    from fixtures.checkpoint_stores import DictCheckpointStore
    from fixtures.python_tools import DISPATCH_GRAPH, PoolTool, Tool, call
    inside = threading.Event()

    def stay(*_):
        inside.set()
        time.sleep(0.2)

    def loop(run):
        def runs():
            while True:
                run()
        threading.Thread(target=runs, daemon=True).start()
        assert inside.wait(30)

    def node_engine(workers=1, store=None):
        engine = bx.GraphEngine.compile(definition({"a": "stay"}, chain("a")), bx.NodeContext(), store,
                                        registry=registry_of(stay=lambda input: stay()))
        engine.set_worker_count(workers)
        return engine

    def tool_engine(tool):
        ctx = bx.NodeContext()
        ctx._pytools = [tool]
        return bx.GraphEngine.compile(DISPATCH_GRAPH, ctx)

    TOOL_TURN = bx.RunConfig(input={"messages": [{"role": "assistant", "content": "", "tool_calls": [call("stay")]}]})

    async def run_awaited(engine):
        await engine.run_async(bx.RunConfig())

    class SlowStore(DictCheckpointStore):
        def save(self, checkpoint):
            stay()
            super().save(checkpoint)
"""

INSIDE_CASES = {
    "node on the calling thread": "engine = node_engine(); loop(lambda: engine.run(bx.RunConfig()))",
    "node on a worker": "engine = node_engine(workers=2); loop(lambda: engine.run(bx.RunConfig()))",
    "tool": "engine = tool_engine(Tool('stay', stay)); loop(lambda: engine.run(TOOL_TURN))",
    "tool on the tool pool": "engine = tool_engine(PoolTool('stay', stay)); loop(lambda: engine.run(TOOL_TURN))",
    "checkpoint store": "engine = node_engine(store=SlowStore()); loop(lambda: engine.run(bx.RunConfig(thread_id='t')))",
    "stream callback": "engine = node_engine(); loop(lambda: engine.run_stream(bx.RunConfig(), stay))",
    "awaitable run": "import asyncio; engine = node_engine(); loop(lambda: asyncio.run(run_awaited(engine)))",
}


@pytest.mark.parametrize("start", INSIDE_CASES.values(), ids=INSIDE_CASES.keys())
def test_exit_while_engine_threads_are_inside_python_ends_the_process_normally(start):
    script = textwrap.dedent(PROLOGUE) + textwrap.dedent(INSIDE) + textwrap.dedent(f"""
        {start}
        print("leaving", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=TESTS, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")
