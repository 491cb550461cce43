"""The cost of a program run on a LocalProgramHost: a trivial program (one Python node) against
the same graph run on `GraphEngine` with in-memory checkpoints, what the host adds being the run's
record and its sealed result (the caller runs the run on its own thread), in wall time and in CPU
time of the whole process, on the machine as it is and beside one nice-19 busy loop per CPU; then
the same runs started from several Python threads at once, against one thread; and the Python
thread states the host's threads make."""

import contextlib
import ctypes
import os
import subprocess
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


def cpu_per_run(function, runs=RUNS):
    """The CPU time of the whole process (every thread) per call of `function`."""
    start = time.process_time()
    for _ in range(runs):
        function()
    return (time.process_time() - start) / runs


def from_threads(function, threads, calls_each):
    """Calls `function` `calls_each` times on each of `threads` Python threads at once; returns
    the wall time and the CPU time of the whole process per call."""

    def work():
        for _ in range(calls_each):
            function()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    wall, cpu = time.perf_counter(), time.process_time()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    calls = threads * calls_each
    return (time.perf_counter() - wall) / calls, (time.process_time() - cpu) / calls


@contextlib.contextmanager
def busy_loop_per_cpu():
    loops = [subprocess.Popen(["nice", "-n", "19", "sh", "-c", "while :; do :; done"])
             for _ in range(os.cpu_count() or 1)]
    try:
        time.sleep(0.2)  # every loop is running
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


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
    wall, _ = from_threads(lambda: host.run(version, None, budget), threads, runs_each)
    return 1 / wall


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


def trivial_runs(where, hosts, engine_run):
    """Prints a trivial run's wall and CPU time per run on each host, against GraphEngine."""
    budget = bx.ProgramRunBudget()
    runs = {f"scheduler_threads={threads}": (lambda host=host, version=version:
                                             host.run(version, None, budget))
            for threads, (host, version) in hosts.items()}
    times = per_run(*runs.values(), engine_run)
    cpus = [cpu_per_run(run) for run in (*runs.values(), engine_run)]
    engine_time, engine_cpu = times[-1], cpus[-1]
    print(f"{where}: the graph on GraphEngine {engine_time * 1e6:.1f} us, CPU {engine_cpu * 1e6:.1f} us")
    for name, run_time, cpu in zip(runs, times, cpus):
        print(f"{where}: trivial program run, {name}: {run_time * 1e6:.1f} us (ratio "
              f"{run_time / engine_time:.1f}), CPU {cpu * 1e6:.1f} us (ratio {cpu / engine_cpu:.1f})")


def main() -> None:
    bx.NodeFactory.register_type("step", lambda name, config, ctx: StepNode(name, add_one))
    bx.NodeFactory.register_type("sleeper", lambda name, config, ctx: Sleeper(name, add_one))
    states_before = thread_states()
    hosts = {threads: host_and_version("step", threads) for threads in (1, 8)}
    engine_run = graph_engine_run()
    trivial_runs("as the machine is", hosts, engine_run)
    with busy_loop_per_cpu():
        trivial_runs("beside a busy loop per CPU", hosts, engine_run)

    print(f"Python thread states that the hosts' 1 + 8 scheduler threads keep between runs: "
          f"{thread_states() - states_before}")

    host, version = hosts[1]
    budget = bx.ProgramRunBudget()

    def program_run():
        host.run(version, None, budget)

    for name, run in (("trivial program run (scheduler_threads=1)", program_run), ("GraphEngine run", engine_run)):
        one, eight = (from_threads(run, threads, RUNS // 8)[1] for threads in (1, 8))
        print(f"CPU per {name} from 1 Python thread {one * 1e6:.1f} us, from 8 at once {eight * 1e6:.1f} us")

    for threads in (1, 8):
        sleepy_host, sleepy = host_and_version("sleeper", threads)
        one = runs_per_second(sleepy_host, sleepy, 1)
        rates = [runs_per_second(sleepy_host, sleepy, callers) for callers in (2, 4, 8)]
        print(f"scheduler_threads={threads}: runs of a 2 ms node from 1, 2, 4, 8 Python threads: "
              f"{one:.0f}, " + ", ".join(f"{rate:.0f}" for rate in rates) + " runs/s; ratio to one thread "
              + ", ".join(f"{rate / one:.1f}" for rate in rates))


if __name__ == "__main__":
    main()
