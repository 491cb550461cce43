"""20 awaitable runs at once, each calling one tool that waits 2 s (a payment provider, say): the
tool as a plain Python tool, and as an `AsyncTool`.

A plain tool runs on the engine thread that dispatches it, which for the awaitable runs of an
engine without a worker pool is the one thread they all share, so the runs' tool calls wait one
after another; an `AsyncTool` runs on the tool pool (32 threads by default), so they wait
together. The tool's execution policy lets its calls overlap (by default calls of one tool take
turns, docs/tool-policies.md), so what is measured is where the tool runs. Prints both times and
their ratio."""

import asyncio
import time

import brindlax_engine as bx
from timing import sized

RUNS = sized(20, 2)
WAIT_S = sized(2.0, 0.01)
DISPATCH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}],
}


class Refund:
    def get_name(self):
        return "refund"

    def get_definition(self):
        return bx.ChatTool(name="refund", description="Refund an order", parameters={"type": "object"})

    def execute(self, arguments):
        time.sleep(WAIT_S)
        return "refunded"


class PooledRefund(Refund, bx.AsyncTool):
    pass


def asking_for_a_refund(run):
    call = {"id": f"call-{run}", "name": "refund", "arguments": "{}"}
    return bx.RunConfig(input={"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]})


async def all_at_once(engine):
    results = await asyncio.gather(*(engine.run_async(asking_for_a_refund(run)) for run in range(RUNS)))
    assert all(result.output["messages"][-1]["content"] == "refunded" for result in results)


def overlapping_refunds():
    policy = bx.ToolExecutionPolicy()
    policy.concurrency = bx.ToolConcurrency.Reentrant
    registry = bx.ToolExecutionPolicyRegistry()
    registry.upsert("refund", policy)
    return bx.ToolExecutionController(registry)


def timed(tool):
    ctx = bx.NodeContext()
    ctx._pytools = [tool]
    engine = bx.GraphEngine.compile(DISPATCH, ctx)
    engine.set_tool_execution_controller(overlapping_refunds())
    start = time.perf_counter()
    asyncio.run(all_at_once(engine))
    return time.perf_counter() - start


def main() -> None:
    plain, pooled = timed(Refund()), timed(PooledRefund())
    print(f"{RUNS} awaitable runs at once, each with a tool call of {WAIT_S:.2f} s: plain tool {plain:.2f} s, "
          f"AsyncTool {pooled:.2f} s, ratio {plain / pooled:.1f}")


if __name__ == "__main__":
    main()
