"""The time to compile a representative program: two graphs of 13 nodes with conditional edges,
a barrier and the program commands, written in JavaScript and compiled in the QuickJS sandbox
into a sealed bundle. The baseline is the graph engine's own check (`validate`) of the same
definitions: what compiling adds on top is the sandbox and the sealing."""

import brindlax_engine as bx
from graphs import StepNode, add_one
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


def main() -> None:
    bx.NodeFactory.register_type("step", lambda name, config, ctx: StepNode(name, add_one))
    registry = bx.ProgramRegistryBuilder().add_registered_node("step", "1.0.0", DIGEST).build()
    compiler = bx.ProgramCompiler(registry)
    source = bx.ProgramSource.from_javascript("pipeline.js", PROGRAM)
    bundle = compiler.compile(source)
    definitions = [core["definition"] for core in bundle.sealed_core_definitions]
    smallest = bx.ProgramSource.from_javascript(
        "smallest.js", 'const g = program.graph("m"); g.node("a", "step"); g.edge(START, "a"); program.entry(g);'
    )

    compile_time = best_of(50, lambda: compiler.compile(source))
    smallest_time = best_of(50, lambda: compiler.compile(smallest))
    validate_time = best_of(50, lambda: [bx.validate(definition) for definition in definitions])
    nodes = sum(len(definition["nodes"]) for definition in definitions)
    print(f"program compile: {nodes} nodes in 2 graphs in {compile_time * 1e3:.2f} ms "
          f"(a one-node program {smallest_time * 1e3:.2f} ms); graph validation of the same "
          f"definitions {validate_time * 1e3:.3f} ms; ratio {compile_time / validate_time:.0f}")


if __name__ == "__main__":
    main()
