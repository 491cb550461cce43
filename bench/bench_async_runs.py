"""1,000 concurrent run_async calls of a 3-node graph, against a plain thread pool of the same size
doing the same work, and against the same runs awaited one after another.

Each node waits 1 ms with the GIL released (as a node waiting on a model would). The thread pool
baseline is what the engine's worker pool could do at best: each of the 1,000 jobs calls the same
node function three times in a row on an 8-thread concurrent.futures pool, gathered by the same
asyncio loop. Prints the times and both ratios."""

import asyncio
import concurrent.futures
import itertools
import time

import brindlax_engine as bx
from graphs import chain_engine
from timing import sized

RUNS = sized(1000, 10)
LENGTH = 3
WORKERS = 8


def waiting_step(value):
    time.sleep(0.001)
    return value + 1


def three_steps():
    value = 0
    for _ in range(LENGTH):
        value = waiting_step(value)
    return value


async def one_after_another(engine, threads):
    for _ in range(RUNS):
        await engine.run_async(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0}))


async def all_at_once(engine, threads):
    runs = [engine.run_async(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0})) for _ in range(RUNS)]
    results = await asyncio.gather(*runs)
    assert all(result.output["count"] == LENGTH for result in results)


async def on_thread_pool(pool):
    loop = asyncio.get_running_loop()
    results = await asyncio.gather(*(loop.run_in_executor(pool, three_steps) for _ in range(RUNS)))
    assert all(result == LENGTH for result in results)


def timed(coroutine_function, *arguments):
    start = time.perf_counter()
    asyncio.run(coroutine_function(*arguments))
    return time.perf_counter() - start


def main() -> None:
    engine = chain_engine(LENGTH, step=waiting_step)
    engine.set_worker_count(WORKERS)
    threads = itertools.count()
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        # Best of three of each, alternating, so a busy moment of the machine hits both alike.
        gathered, pooled = float("inf"), float("inf")
        for _ in range(sized(3, 1)):
            gathered = min(gathered, timed(all_at_once, engine, threads))
            pooled = min(pooled, timed(on_thread_pool, pool))
    serial = timed(one_after_another, engine, threads)
    print(f"async runs: {RUNS} at once {gathered:.3f} s; plain thread pool of {WORKERS} {pooled:.3f} s, "
          f"ratio {gathered / pooled:.2f}; one after another {serial:.2f} s, ratio {gathered / serial:.2f}")


if __name__ == "__main__":
    main()
