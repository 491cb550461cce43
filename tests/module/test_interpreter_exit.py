"""A blocking call on a daemon thread that returns while the interpreter is finalizing must let
the process end normally: the thread may not get Python back, but the process may not abort."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).parents[1]

# Builds garbage first, so that finalization takes long enough for the call to return during it.
PROLOGUE = """
    import json, socket, sys, threading, time
    import brindlax_engine as bx
    junk = [[i] for i in range(5_000_000)]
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
