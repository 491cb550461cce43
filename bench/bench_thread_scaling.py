"""One graph run from 1, 2, 4 and 8 Python threads at once. Each node waits 2 ms with the GIL
released (as a node waiting on a model would), so runs on other threads can go on meanwhile.
Prints the throughput of each thread count as a ratio to one thread."""

import itertools
import threading
import time

import brindlax_engine as bx
from graphs import chain_engine
from timing import best_of, sized

LENGTH = sized(10, 2)
RUNS_PER_THREAD = sized(4, 1)


def waiting_step(value):
    time.sleep(0.002)
    return value + 1


def main() -> None:
    engine = chain_engine(LENGTH, step=waiting_step)
    threads = itertools.count()

    def run_from(thread_count):
        def worker():
            for _ in range(RUNS_PER_THREAD):
                engine.run(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0}))

        workers = [threading.Thread(target=worker) for _ in range(thread_count)]
        for worker_thread in workers:
            worker_thread.start()
        for worker_thread in workers:
            worker_thread.join()

    single = best_of(3, lambda: run_from(1)) / RUNS_PER_THREAD
    for count in (1, 2, 4, 8):
        seconds = best_of(3, lambda count=count: run_from(count))
        runs_per_second = count * RUNS_PER_THREAD / seconds
        print(f"thread scaling: {count} thread(s) {runs_per_second:.1f} runs/s, "
              f"ratio {runs_per_second * single:.2f} to one thread")


if __name__ == "__main__":
    main()
