"""The engine's cost per node step: a chain of 100 Python nodes against a plain Python loop that
calls the same node functions. Prints microseconds of engine overhead per step and the ratio."""

import itertools

import brindlax_engine as bx
from graphs import add_one, chain_engine
from timing import best_of, sized

LENGTH = sized(100, 3)


def main() -> None:
    engine = chain_engine(LENGTH)
    threads = itertools.count()

    def run_graph():
        result = engine.run(bx.RunConfig(thread_id=f"t{next(threads)}", input={"count": 0}, max_steps=LENGTH + 5))
        assert result.output["count"] == LENGTH

    def plain_loop():
        value = 0
        for _ in range(LENGTH):
            value = add_one(value)
        assert value == LENGTH

    engine_time = best_of(20, run_graph)
    loop_time = best_of(20, plain_loop)
    overhead_us = (engine_time - loop_time) / LENGTH * 1e6
    print(f"node steps: {LENGTH} nodes in {engine_time * 1e3:.2f} ms, plain loop {loop_time * 1e6:.1f} us; "
          f"engine overhead {overhead_us:.2f} us per step, ratio {engine_time / loop_time:.0f}")


if __name__ == "__main__":
    main()
