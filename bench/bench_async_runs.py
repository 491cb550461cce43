"""1,000 concurrent run_async calls against the same 1,000 runs awaited one after another.

Each node waits 1 ms with the GIL released (as a node waiting on a model would); with an engine
worker pool the concurrent runs overlap. Prints both times and the ratio."""

import asyncio
import itertools
import time

import brindlax_engine as bx
from graphs import chain_engine

RUNS = 1000
LENGTH = 3


def waiting_step(value):
    time.sleep(0.001)
    return value + 1


async def one_after_another(engine, threads):
    for _ in range(RUNS):
        await engine.run_async(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0}))


async def all_at_once(engine, threads):
    runs = [engine.run_async(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0})) for _ in range(RUNS)]
    results = await asyncio.gather(*runs)
    assert all(result.output["count"] == LENGTH for result in results)


def timed(coroutine):
    start = time.perf_counter()
    asyncio.run(coroutine)
    return time.perf_counter() - start


def main() -> None:
    engine = chain_engine(LENGTH, step=waiting_step)
    engine.set_worker_count(8)
    threads = itertools.count()
    serial = timed(one_after_another(engine, threads))
    concurrent = timed(all_at_once(engine, threads))
    print(f"async runs: {RUNS} one after another {serial:.2f} s, all at once {concurrent:.2f} s, "
          f"ratio {concurrent / serial:.2f}")


if __name__ == "__main__":
    main()
