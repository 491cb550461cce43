"""The timing every benchmark uses: the best of several runs, which is the least disturbed by the machine."""

import time


def best_of(repeats: int, function) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best
