"""The time to compile a representative program: two graphs of 13 nodes with conditional edges,
a barrier and the program commands, written in JavaScript and compiled in the QuickJS sandbox
into a sealed bundle. The baseline is the graph engine's own check (`validate`) of the same
definitions: what compiling adds on top is the sandbox and the sealing.

Then what a compile costs beside its host, in a process that holds 2 GiB more than it needs (a
service's weight): a one-node compile there against the same compile before, and the p99 of graph
runs with SQLite checkpoints on one thread while another compiles every 50 ms, against the p99
without compiles.

Arguments: the repeats of each timing (50), the MiB the host takes on (2048) and the graph runs
of each p99 (1000); `bench_program_compile.py 3 16 50` is a smoke run."""

import sys
import tempfile
import threading
import time
from pathlib import Path

import brindlax_engine as bx
from graphs import StepNode, add_one, chain_engine
from timing import best_of

DIGEST = "sha256:" + "0" * 64

PROGRAM = """
function pipeline(name, stages) {
  const g = program.graph(name, {retry_policy: {max_retries: 1}});
  g.channel("count", {default: 0});
  g.channel("route", {default: "more"});
  g.channel("log", {reducer: "append", default: []});
  stages.forEach((stage, i) => g.node(stage, {type: "step", config: {index: i}}));
  g.edge(START, stages[0]);
  for (let i = 1; i < stages.length; i++) g.edge(stages[i - 1], stages[i]);
  return g;
}

const research = pipeline("research", ["plan", "search", "read", "rank", "summarise"]);
research.node("check", "step").edge(["rank", "summarise"], "check");
research.edge("check", {condition: "route_channel", routes: {more: "plan", done: END}});

const main = pipeline("main", ["intake", "classify", "draft", "review", "polish"]);
main.channel("answer").channel("findings");
main.node("ask", command.awaitInput({writes: "answer", prompt: "Approve the draft?"}));
main.node("research", command.callGraph(research, {input: ["count"], writes: "findings"}));
main.edge("polish", "ask").edge("ask", "research").edge("research", END);
program.entry(main, {output: "findings"});
"""


DEFAULTS = (50, 2048, 1000)  # repeats, MiB the host takes on, graph runs per p99


def p99_of_runs(engine, runs: int, prefix: str) -> float:
    seconds = []
    for index in range(runs):
        start = time.perf_counter()
        engine.run(bx.RunConfig(thread_id=f"{prefix}{index}", input={"count": 0}, max_steps=10))
        seconds.append(time.perf_counter() - start)
    return sorted(seconds)[int(0.99 * (runs - 1))]


def p99_beside_compiles(engine, runs: int, compiler, source) -> float:
    """The p99 of runs while another thread compiles `source` every 50 ms."""
    done = threading.Event()

    def compile_now_and_then():
        while not done.wait(0.05):
            compiler.compile(source)

    compiling = threading.Thread(target=compile_now_and_then)
    compiling.start()
    try:
        return p99_of_runs(engine, runs, "beside")
    finally:
        done.set()
        compiling.join()


def main() -> None:
    given = [int(arg) for arg in sys.argv[1:]]
    repeats, extra_mib, runs = given + list(DEFAULTS[len(given):])
    bx.NodeFactory.register_type("step", lambda name, config, ctx: StepNode(name, add_one))
    registry = bx.ProgramRegistryBuilder().add_registered_node("step", "1.0.0", DIGEST).build()
    compiler = bx.ProgramCompiler(registry)
    source = bx.ProgramSource.from_javascript("pipeline.js", PROGRAM)
    bundle = compiler.compile(source)
    definitions = [core["definition"] for core in bundle.sealed_core_definitions]
    smallest = bx.ProgramSource.from_javascript(
        "smallest.js", 'const g = program.graph("m"); g.node("a", "step"); g.edge(START, "a"); program.entry(g);'
    )

    compile_time = best_of(repeats, lambda: compiler.compile(source))
    smallest_time = best_of(repeats, lambda: compiler.compile(smallest))
    validate_time = best_of(repeats, lambda: [bx.validate(definition) for definition in definitions])
    nodes = sum(len(definition["nodes"]) for definition in definitions)
    print(f"program compile: {nodes} nodes in 2 graphs in {compile_time * 1e3:.2f} ms "
          f"(a one-node program {smallest_time * 1e3:.2f} ms); graph validation of the same "
          f"definitions {validate_time * 1e3:.3f} ms; ratio {compile_time / validate_time:.0f}")

    weight = bytearray(b"\x01") * (extra_mib << 20)  # every page written, so every page mapped
    heavy_time = best_of(repeats, lambda: compiler.compile(smallest))
    print(f"a one-node compile holding {extra_mib} MiB more: {heavy_time * 1e3:.2f} ms against "
          f"{smallest_time * 1e3:.2f} ms; ratio {heavy_time / smallest_time:.2f} (goal: at most 1.5)")

    with tempfile.TemporaryDirectory() as folder:
        engine = chain_engine(3, store=bx.SqliteCheckpointStore(str(Path(folder) / "runs.db")))
        quiet = p99_of_runs(engine, runs, "alone")
        beside = p99_beside_compiles(engine, runs, compiler, smallest)
    print(f"p99 of {runs} 3-node runs with SQLite checkpoints, holding {extra_mib} MiB more: "
          f"{quiet * 1e3:.2f} ms alone, {beside * 1e3:.2f} ms with a compile every 50 ms on another "
          f"thread; ratio {beside / quiet:.2f} (goal: at most 1.5)")
    del weight


if __name__ == "__main__":
    main()
