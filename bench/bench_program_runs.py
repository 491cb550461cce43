"""The cost of a program run on a LocalProgramHost: a trivial program (one Python node) against
the same graph run on `GraphEngine` with in-memory checkpoints, what the host adds being the run's
record, its sealed result and the hand-off to a scheduler thread; then the same runs started from
several Python threads at once, against one thread; and the Python thread states the host's
threads make."""

import ctypes
import threading
import time

import brindlax_engine as bx
from graphs import StepNode, add_one
from timing import best_of, sized

DIGEST = "sha256:" + "0" * 64
RUNS = sized(2000, 10)

PROGRAM = """
const main = program.graph("main");
main.channel("count", {default: 0});
main.node("n", "step");
main.edge(START, "n").edge("n", END);
program.entry(main, {output: "count"});
"""


class Sleeper(StepNode):
    def run(self, input):
        time.sleep(0.002)
        return super().run(input)


def per_run(*functions, rounds=10, runs=RUNS // 5):
    """The best time per run of each function, timed in alternating rounds so that each sees the
    machine as the others do (a machine that other work loads now and then)."""

    def round_of(function):
        return best_of(1, lambda: [function() for _ in range(runs)])

    best = [float("inf")] * len(functions)
    for _ in range(rounds):
        best = [min(time, round_of(function)) for time, function in zip(best, functions)]
    return [time / runs for time in best]


def graph_engine_run():
    registry = bx.GraphRegistry()
    registry.register_type("step", lambda name, config, ctx: StepNode(name, add_one))
    definition = {
        "channels": {"count": {"default": 0}},
        "nodes": {"n": {"type": "step"}},
        "edges": [{"from": bx.START_NODE, "to": "n"}, {"from": "n", "to": bx.END_NODE}],
    }
    engine = bx.GraphEngine.compile(definition, bx.NodeContext(), bx.InMemoryCheckpointStore(), registry)
    counter = iter(range(10**9))
    return lambda: engine.run(bx.RunConfig(thread_id=f"t{next(counter)}"))


def host_and_version(node_type, threads):
    registry = bx.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", DIGEST).build()
    host = bx.LocalProgramHost(registry, "bench", bx.ProgramRunBudget(), scheduler_threads=threads)
    source = bx.ProgramSource.from_javascript("bench.js", PROGRAM.replace('"step"', f'"{node_type}"'))
    return host, host.compile_admit(source, bx.ProgramRunBudget())


def runs_per_second(host, version, threads, runs_each=100):
    budget = bx.ProgramRunBudget()

    def work():
        for _ in range(runs_each):
            host.run(version, None, budget)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return threads * runs_each / (time.perf_counter() - start)


def thread_states():
    """How many Python thread states the interpreter has now."""
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    count = 0
    state = api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while state:
        count += 1
        state = api.PyThreadState_Next(state)
    return count


def main() -> None:
    bx.NodeFactory.register_type("step", lambda name, config, ctx: StepNode(name, add_one))
    bx.NodeFactory.register_type("sleeper", lambda name, config, ctx: Sleeper(name, add_one))
    states_before = thread_states()
    host, version = host_and_version("step", 1)
    budget = bx.ProgramRunBudget()
    program_time, engine_time = per_run(lambda: host.run(version, None, budget), graph_engine_run())
    print(f"trivial program run: {program_time * 1e6:.1f} us; the same graph on GraphEngine "
          f"{engine_time * 1e6:.1f} us; ratio {program_time / engine_time:.1f}")

    print(f"Python thread states that the host's one scheduler thread keeps between runs: "
          f"{thread_states() - states_before}")

    for threads in (1, 8):
        sleepy_host, sleepy = host_and_version("sleeper", threads)
        one = runs_per_second(sleepy_host, sleepy, 1)
        rates = [runs_per_second(sleepy_host, sleepy, callers) for callers in (2, 4, 8)]
        print(f"scheduler_threads={threads}: runs of a 2 ms node from 1, 2, 4, 8 Python threads: "
              f"{one:.0f}, " + ", ".join(f"{rate:.0f}" for rate in rates) + " runs/s; ratio to one thread "
              + ", ".join(f"{rate / one:.1f}" for rate in rates))


if __name__ == "__main__":
    main()
