"""The timing every benchmark uses: the best of several runs, which is the least disturbed by the machine.

Smoke runs: with BRINDLAX_BENCH_SMOKE=1 in the environment, a benchmark runs once at its smallest
size, only to show that it still runs (the test suite runs every bench/bench_*.py so, and asserts
nothing but its exit status; its figures then mean nothing). A benchmark follows this by taking
each of its sizes, counts and rounds through `sized(full, smallest)`; `best_of` times one run.
"""

import os
import time

SMOKE = os.environ.get("BRINDLAX_BENCH_SMOKE") == "1"


def sized(full, smallest):
    """`full` in a measuring run, `smallest` in a smoke run."""
    return smallest if SMOKE else full


def best_of(repeats: int, function) -> float:
    best = float("inf")
    for _ in range(sized(repeats, 1)):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best
