"""ProgramCompiler: JavaScript programs compiled in the sandbox into sealed bundles."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import brindlax_engine as bx
from fixtures.programs import HELLO, SEARCH_WITHOUT_STEPS, javascript, program_registry


@pytest.fixture(scope="module")
def registry():
    return program_registry()


@pytest.fixture(scope="module")
def compiler(registry):
    return bx.ProgramCompiler(registry)


def budget(wall_time_ms):
    limits = bx.ProgramRunBudget()
    limits.wall_time_ms = wall_time_ms
    return limits


def cores(bundle):
    return {core["name"]: core["definition"] for core in bundle.sealed_core_definitions}


def test_a_small_program_becomes_one_sealed_core(compiler, registry):
    bundle = compiler.compile(javascript("hello.js", HELLO))
    assert cores(bundle) == {
        "main": {
            "schema_version": 1,
            "name": "main",
            "channels": {"out": {}},
            "nodes": {"say": {"type": "program_test_echo", "config": {"channel": "out", "value": "hello"}}},
            "edges": [{"from": "__start__", "to": "say"}, {"from": "say", "to": "__end__"}],
        }
    }
    assert bundle.diagnostics == []
    assert bundle.source_kind == bx.ProgramSourceKind.JavaScript
    assert bundle.source_hash == javascript("hello.js", HELLO).source_hash
    record = bx.ProgramBundle.parse(bundle.serialize_canonical())
    assert record.id == bundle.id
    text = json.loads(bundle.serialize_canonical())
    assert text["program"] == {"entry": "main", "output": "out"}
    assert text["registry_fingerprint"] == registry.fingerprint
    assert text["compiler"]["build_id"] == "brindlax-python-program/v1"
    assert text["executables"] == [
        {"kind": "node", "name": "program_test_echo", "semantic_version": "1.0.0",
         "implementation_digest": "sha256:" + "ab" * 32}
    ]


# Each construct of the vocabulary and what it seals: (program, core, check of the definition).
CONSTRUCTS = {
    "channel with reducer and default": (
        'g.channel("total", {reducer: "program_test_sum", default: 0});',
        lambda d: d["channels"]["total"] == {"reducer": "program_test_sum", "default": 0},
    ),
    "node with retry policy and cache": (
        'g.node("x", {type: "program_test_echo", retry_policy: {max_retries: 2}, cache: {scope: "execution"}});'
        'g.edge("a", "x");',
        lambda d: d["nodes"]["x"]["retry_policy"] == {"max_retries": 2}
        and d["nodes"]["x"]["cache"] == {"scope": "execution"},
    ),
    "conditional edge": (
        'g.channel("route"); g.node("b", "program_test_echo");'
        'g.edge("a", {condition: "route_channel", routes: {go: "b", stop: END}});',
        lambda d: d["edges"][-1] == {"from": "a", "condition": "route_channel", "routes": {"go": "b", "stop": "__end__"}},
    ),
    "registered condition": (
        'g.edge("a", {condition: "program_test_route", routes: {done: END}});',
        lambda d: d["edges"][-1]["condition"] == "program_test_route",
    ),
    "barrier": (
        'g.node("b", "program_test_echo"); g.node("c", "program_test_echo");'
        'g.edge(START, "b").edge(["a", "b"], "c");',
        lambda d: {"from": ["a", "b"], "to": "c"} in d["edges"],
    ),
    "graph options": (
        "",
        lambda d: d["retry_policy"] == {"max_retries": 1},
    ),
    "await input": (
        'g.channel("answer"); g.node("ask", command.awaitInput({writes: "answer", prompt: "Go?"})); g.edge("a", "ask");',
        lambda d: d["nodes"]["ask"] == {"type": "program.await_input", "config": {"writes": "answer", "prompt": "Go?"}},
    ),
    "request capability": (
        'g.channel("page"); g.node("get", command.requestCapability("net.fetch", {writes: "page"})); g.edge("a", "get");',
        lambda d: d["nodes"]["get"]["config"] == {"capability": "net.fetch", "writes": "page"},
    ),
    "call graph": (
        'const helper = program.graph("helper"); helper.node("h", "program_test_echo"); helper.edge(START, "h");'
        'g.channel("found"); g.node("call", command.callGraph(helper, {input: ["out"], writes: "found"})); g.edge("a", "call");',
        lambda d: d["nodes"]["call"]["config"] == {"graph": "helper", "input": ["out"], "writes": "found"},
    ),
    "run definition": (
        'g.channel("plan"); g.channel("result");'
        'g.node("run", command.runDefinition({reads: "plan", writes: "result"})); g.edge("a", "run");',
        lambda d: d["nodes"]["run"]["type"] == "program.run_definition",
    ),
    "annotations": (
        'g.node("n", {type: "program_test_echo", "x-owner": "team"}); g.edge("a", "n");',
        lambda d: d["nodes"]["n"]["x-owner"] == "team",
    ),
}


@pytest.mark.parametrize("name", CONSTRUCTS)
def test_each_construct_seals_into_the_graph_format(compiler, name):
    extra, check = CONSTRUCTS[name]
    text = f"""
        const g = program.graph("main", {{retry_policy: {{max_retries: 1}}}});
        g.channel("out");
        g.node("a", "program_test_echo");
        g.edge(START, "a");
        {extra}
        program.entry(g);
    """
    bundle = compiler.compile(javascript("construct.js", text))
    assert check(cores(bundle)["main"])


def test_what_a_program_uses_decides_its_guarantee_capabilities_and_effects(compiler):
    plain = json.loads(compiler.compile(javascript("hello.js", HELLO)).serialize_canonical())
    assert (plain["execution_guarantee"], plain["required_capabilities"], plain["declared_effects"]) == (
        "strict", [], [],
    )
    fetching = compiler.compile(javascript("fetch.js", HELLO.replace("program_test_echo", "program_test_fetch")))
    assert fetching.execution_guarantee == bx.ExecutionGuarantee.Recorded
    text = json.loads(fetching.serialize_canonical())
    assert (text["required_capabilities"], text["declared_effects"]) == (["net.fetch"], ["http.get"])


def test_warnings_stay_in_the_bundle_with_their_position(compiler):
    text = HELLO + 'main.node("island", "program_test_echo");\n'
    bundle = compiler.compile(javascript("island.js", text))
    [warning] = bundle.diagnostics
    assert warning["code"] == "E10"
    assert warning["witness"] == {"source_id": "island.js", "line": 6, "column": 6, "value": "island"}


# Programs that do not compile: (program, budget wall time or None, code, where, text of the
# message). `where` is the start of the finding's path: the place in the script, or the place
# in the program's cores.
FAILURES = {
    'syntax error': ('const x = ;', None, 'P1', 'bad.js:1:', 'SyntaxError'),
    'throws': ("const g = program.graph('main');\nthrow new Error('not today');", None, 'P2', 'bad.js:2:', 'Error: not today'),
    'wrong argument': ('program.graph(42);', None, 'P2', 'bad.js:1:', 'program.graph() name must be a non-empty string'),
    'unknown node type': ("const g = program.graph('m');\ng.node('a', 'teleport');\ng.edge(START, 'a');\nprogram.entry(g);", None, 'E5', 'cores.m.nodes.a.type', "'teleport'"),
    'built-in type not in the registry': ("const g = program.graph('m');\ng.node('a', 'tool_dispatch');\ng.edge(START, 'a');\nprogram.entry(g);", None, 'E5', 'cores.m.nodes.a.type', "'tool_dispatch'"),
    'unknown reducer': ("const g = program.graph('m');\ng.channel('c', {reducer: 'median'});\ng.node('a', 'program_test_echo');\ng.edge(START, 'a');\nprogram.entry(g);", None, 'E6', 'cores.m.channels.c.reducer', 'median'),
    'unknown condition': ("const g = program.graph('m');\ng.node('a', 'program_test_echo');\ng.edge(START, 'a');\ng.edge('a', {condition: 'coin', routes: {x: END}});\nprogram.entry(g);", None, 'E7', 'cores.m.edges[1].condition', 'coin'),
    'dangling edge': ("const g = program.graph('m');\ng.node('a', 'program_test_echo');\ng.edge(START, 'a');\ng.edge('a', 'b');\nprogram.entry(g);", None, 'E8', 'cores.m.edges[1].to', "'b'"),
    'config refused by the node type': ("const g = program.graph('m');\ng.node('a', {type: 'program_test_echo', config: {colour: 'red'}});\ng.edge(START, 'a');\nprogram.entry(g);", None, 'E5', 'cores.m.nodes.a', "echo takes channel and value, not ['colour']"),
    'command config refused': ("const g = program.graph('m');\ng.node('a', command.awaitInput({prompt: 'x'}));\ng.edge(START, 'a');\nprogram.entry(g);", None, 'E5', 'cores.m.nodes.a', "config key 'writes' is required"),
    'command writes an undeclared channel': ("const g = program.graph('m');\ng.node('a', command.awaitInput({writes: 'nowhere'}));\ng.edge(START, 'a');\nprogram.entry(g);", None, 'P8', 'cores.m.nodes.a.config.writes', "'nowhere'"),
    'capability nobody requires': ("const g = program.graph('m');\ng.channel('c');\ng.node('a', command.requestCapability('fs.delete', {writes: 'c'}));\ng.edge(START, 'a');\nprogram.entry(g);", None, 'P8', 'cores.m.nodes.a.config.capability', "'fs.delete'"),
    'no entry': ("const g = program.graph('m');\ng.node('a', 'program_test_echo');\ng.edge(START, 'a');", None, 'P8', 'bad.js', 'names no entry'),
    'two entries': ("const g = program.graph('m');\ng.node('a', 'program_test_echo');\ng.edge(START, 'a');\nprogram.entry(g);\nprogram.entry(g);", None, 'P8', 'bad.js:5:', 'more than once'),
    'duplicate node': ("const g = program.graph('m');\ng.node('a', 'program_test_echo');\ng.node('a', 'program_test_echo');\ng.edge(START, 'a');\nprogram.entry(g);", None, 'P8', 'cores.m.nodes.a', 'declared twice'),
    'no graph': ('const x = 1;', None, 'P8', 'bad.js', 'declares no graph'),
    'infinite loop': ('for (;;) {}', None, 'P6', 'bad.js:1:', 'step limit'),
    'string search that takes no steps': ("'a'.repeat(4e5).indexOf('a'.repeat(2e5) + 'b');", 200, 'P7', 'bad.js', 'wall-time limit'),
    'memory bomb': ('const hoard = [];\nfor (;;) hoard.push(new Array(100000).fill(7));', 30000, 'P4', 'bad.js:2:', 'memory limit'),
    'deep recursion': ('function down(n) { return down(n + 1) + 1; }\ndown(0);', None, 'P5', 'bad.js:1:', 'stack limit'),
    'std': ("std.loadFile('/etc/passwd');", None, 'P3', 'bad.js:1:', 'std is not defined'),
    'os': ("os.exec(['sh']);", None, 'P3', 'bad.js:1:', 'os is not defined'),
    'import()': ("import('os').then(os => os.exec(['sh']));", None, 'P3', 'bad.js', "import('os') was refused"),
    'static import': ("import * as std from 'std';", None, 'P1', 'bad.js:1:', 'SyntaxError'),
    'eval': ("eval('1 + 1');", None, 'P3', 'bad.js:1:', 'eval'),
    'Function constructor': ("const f = (function () {}).constructor('return 1');", None, 'P3', 'bad.js:1:', 'new Function'),
    'clock': ('const now = Date.now();', None, 'P3', 'bad.js:1:', 'Date is not defined'),
    'randomness': ('const r = Math.random();', None, 'P3', 'bad.js:1:', 'Math.random'),
    'a thrown object whose getters throw': ("throw {get name() { throw 1; }, get message() { throw 2; }, get stack() { throw 3; }};", None, 'P2', 'bad.js', 'threw'),
    'regular expression that backtracks without end': ("/(a+)+$/.test('a'.repeat(40) + 'b');", None, 'P6', 'bad.js', 'step limit'),
    'unhandled rejection': ("Promise.reject(new Error('lost'));", None, 'P2', 'bad.js', 'lost'),
}

@pytest.mark.parametrize("name", FAILURES)
def test_a_program_that_does_not_compile_names_why(compiler, name):
    text, wall_time_ms, code, where, fragment = FAILURES[name]
    source = bx.ProgramSource.from_javascript("bad.js", text)
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(source, budget(wall_time_ms) if wall_time_ms else None)
    first, *findings = str(raised.value).split("\n")
    assert first == "Program compilation failed"
    assert any(
        finding.startswith(f"{code} {where}") and fragment in finding for finding in findings
    ), str(raised.value)


def test_the_error_text_lists_every_finding(compiler):
    text = "const g = program.graph('m');\ng.node('a', 'teleport');\ng.edge(START, 'a');\ng.edge('a', 'b');\nprogram.entry(g);"
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(bx.ProgramSource.from_javascript("two.js", text))
    assert str(raised.value) == (
        "Program compilation failed\n"
        "E5 cores.m.nodes.a.type: Node 'a' has type 'teleport', which the program's registry does "
        "not hold\n"
        "E8 cores.m.edges[1].to: The edge enters 'b', which is not a node of the graph"
    )
    assert type(raised.value) is RuntimeError and raised.value.__cause__ is None


def test_budget_argument(compiler):
    source = javascript("hello.js", HELLO)
    assert compiler.compile(source, None).id == compiler.compile(source).id
    assert compiler.compile(source, bx.ProgramRunBudget()).id == compiler.compile(source).id
    with pytest.raises(RuntimeError):
        compiler.compile(source, 5)
    with pytest.raises(TypeError):
        compiler.compile(None)
    with pytest.raises(TypeError):
        bx.ProgramCompiler(None)


def test_the_build_id_is_part_of_the_bundle(registry):
    source = javascript("hello.js", HELLO)
    default = bx.ProgramCompiler(registry).compile(source)
    other = bx.ProgramCompiler(registry, compiler_build_id="team-build/7").compile(source)
    assert default.id != other.id
    assert '"build_id":"team-build/7"' in other.serialize_canonical()


def test_the_same_program_compiles_to_the_same_bundle_in_another_process(compiler):
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parents[1])!r})
        import brindlax_engine as bx
        from fixtures.programs import HELLO, javascript, program_registry
        print(bx.ProgramCompiler(program_registry()).compile(javascript("hello.js", HELLO)).serialize_canonical())
        """
    )
    other = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert other.stdout.strip() == compiler.compile(javascript("hello.js", HELLO)).serialize_canonical()


def test_compiles_from_several_threads_at_once_do_not_meet(compiler):
    sources = [javascript(f"p{i}.js", HELLO.replace('"hello"', f'"hello {i}"')) for i in range(6)]
    expected = [compiler.compile(source).serialize_canonical() for source in sources]
    looping = bx.ProgramSource.from_javascript("loop.js", SEARCH_WITHOUT_STEPS)
    results, failures = {}, {}

    def compile_one(index):
        try:
            if index == len(sources):
                compiler.compile(looping, budget(300))
            else:
                results[index] = compiler.compile(sources[index]).serialize_canonical()
        except RuntimeError as error:
            failures[index] = str(error)

    threads = [threading.Thread(target=compile_one, args=(i,)) for i in range(len(sources) + 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [results[i] for i in range(len(sources))] == expected
    assert list(failures) == [len(sources)] and "P7" in failures[len(sources)]


def test_other_threads_run_while_a_program_compiles(compiler):
    looping = bx.ProgramSource.from_javascript("loop.js", SEARCH_WITHOUT_STEPS)
    compiling = threading.Thread(target=lambda: pytest.raises(RuntimeError, compiler.compile, looping, budget(3000)))
    compiling.start()
    started = time.monotonic()
    time.sleep(0.05)  # the compile holds no GIL, so this thread wakes while it goes on
    assert compiling.is_alive() and time.monotonic() - started < 2.5
    compiling.join()


def test_the_vocabulary_the_manifest_lists_is_installed(compiler):
    manifest = bx.javascript_authoring_capability_manifest()
    names = [entry["name"] for entry in manifest["program"] + manifest["commands"]]
    names += [entry["name"] for entry in manifest["graph_builder"] if entry["name"] != "graph.name"]
    checks = [f"if (typeof {name} !== 'function') throw new Error('{name} is missing');" for name in names]
    checks += [f"if (typeof globalThis[{name!r}] === 'undefined') throw new Error('{name} is missing');"
               for name in manifest["language"]["available"]]
    text = "const graph = program.graph('probe');\n" + "\n".join(checks) + "\nthrow new Error('all present');"
    with pytest.raises(RuntimeError, match="P2 .*all present"):
        compiler.compile(bx.ProgramSource.from_javascript("probe.js", text))
