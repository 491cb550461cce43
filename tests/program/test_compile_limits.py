"""The compile's limits hold whatever the script does, and what a failed compile says is
readable text that names the item at fault."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.programs import SEARCH_WITHOUT_STEPS, javascript, program_registry


@pytest.fixture(scope="module")
def compiler():
    return bx.ProgramCompiler(program_registry())


def compile_error(compiler, text, wall_time_ms=None):
    budget = None
    if wall_time_ms is not None:
        budget = bx.ProgramRunBudget()
        budget.wall_time_ms = wall_time_ms
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(bx.ProgramSource.from_javascript("bad.js", text), budget)
    return str(raised.value)


def run_isolated(script, timeout=60):
    """Runs `script` in a Python process of its own, which may take `timeout` seconds; returns
    what it printed."""
    prelude = "import brindlax_engine as bx\nfrom fixtures.programs import program_registry\n"
    completed = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(script)],
        capture_output=True, text=True, timeout=timeout, check=False,
        cwd=__file__.rsplit("/program/", 1)[0],
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def test_a_search_that_takes_no_steps_ends_at_the_wall_time():
    printed = run_isolated(f"""
        budget = bx.ProgramRunBudget()
        budget.wall_time_ms = 1000
        source = bx.ProgramSource.from_javascript("search.js", {SEARCH_WITHOUT_STEPS!r})
        try:
            bx.ProgramCompiler(program_registry()).compile(source, budget)
            print("compiled")
        except RuntimeError as error:
            print(error)
    """)
    assert printed.splitlines()[1].startswith("P7 search.js"), printed
    assert "wall-time limit" in printed


def test_ctrl_c_cancels_a_compile():
    printed = run_isolated(f"""
        import os, signal, threading
        # Python leaves SIGINT ignored when it starts so (in the background of a script, say).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        source = bx.ProgramSource.from_javascript("search.js", {SEARCH_WITHOUT_STEPS!r})
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            bx.ProgramCompiler(program_registry()).compile(source)
        except KeyboardInterrupt:
            print("cancelled")
    """)
    assert printed == "cancelled\n"


def test_a_compile_within_its_limits_still_gives_its_bundle(compiler):
    # The child process the script runs in answers with the whole declaration, however large.
    nodes = "".join(f'g.node("n{i}", {{type: "program_test_echo", config: {{value: "{"x" * 200}"}}}});'
                    f'g.edge(START, "n{i}");' for i in range(300))
    bundle = compiler.compile(javascript("many.js", f'const g = program.graph("m"); {nodes} program.entry(g);'))
    assert len(bundle.sealed_core_definitions[0]["definition"]["nodes"]) == 300


STEPS = {
    "an empty loop": "while (true) {}",
    "a loop with a counter": "let i = 0; for (;;) { i++; }",
    "a loop of three times the limit": "for (let i = 0; i < 3e6; i++) {}",
    "calls": "function f() {} for (let i = 0; i < 3e6; i++) f();",
}


@pytest.mark.parametrize("name", STEPS)
def test_the_step_limit_binds_at_its_setting(compiler, name):
    text = compile_error(compiler, STEPS[name])
    assert text.split("\n")[1].startswith("P6 bad.js"), text
    assert "step limit" in text


STEP_LIMIT = 1_000_000
PAGE = Path(__file__).resolve().parents[2] / "docs" / "programs.md"
# The table of docs/programs.md: a loop of n turns, and how many steps each turn takes.
LOOPS = re.findall(r"^\| `(.+?)`(?: \(.*\))? \| (\d*)n \|$", PAGE.read_text(), re.M)
DECLARES = 'const g = program.graph("m"); g.node("a", "program_test_echo"); g.edge(START, "a"); program.entry(g);'


def test_the_page_says_what_a_loop_costs_in_steps():
    assert [loop for loop, _ in LOOPS if "for (" in loop or "while" in loop], LOOPS


@pytest.mark.parametrize("share", [0.9, 1.1])
@pytest.mark.parametrize(("loop", "per_turn"), LOOPS, ids=[loop for loop, _ in LOOPS])
def test_the_step_limit_binds_where_the_page_counts(compiler, loop, per_turn, share):
    turns = int(STEP_LIMIT * share) // int(per_turn or 1)
    array = "const xs = new Array(n).fill(0);" if "xs" in loop else ""
    source = javascript("loop.js", f"{{ const n = {turns}; function f() {{}} {array} {loop} }}\n{DECLARES}")
    if share < 1:
        assert compiler.compile(source).sealed_core_definitions
    else:
        with pytest.raises(RuntimeError, match="P6 loop.js.*step limit"):
            compiler.compile(source)


def test_a_program_below_the_step_limit_compiles(compiler):
    text = 'for (let i = 0; i < 4e5; i++) {}\n' + textwrap.dedent("""
        const g = program.graph("m");
        g.node("a", "program_test_echo");
        g.edge(START, "a");
        program.entry(g);
    """)
    assert compiler.compile(javascript("loop.js", text)).sealed_core_definitions


HELLO_WITH = """const g = program.graph("m");
g.channel("out");
g.node("a", "program_test_echo");
g.edge(START, "a");
{extra}
program.entry(g);
"""

# (what the program declares, the line's start, what the line says)
SHAPES = {
    "a reducer that is not a name": ('g.channel("x", {reducer: 5});', "P8 cores.m.channels.x.reducer",
                                     "channel 'x' has reducer 5 (number), not a name"),
    "a node type that is not a name": ('g.node("n", {type: 5});', "P8 cores.m.nodes.n.type",
                                       "node 'n' has type 5 (number), not a name"),
    "a condition that is not a name": ('g.edge("a", {condition: 5, routes: {x: END}});',
                                       "P8 cores.m.edges[1].condition", "condition 5 (number)"),
    "a capability config that is not an object": (
        'g.node("n", {type: "program.request_capability", config: 5});', "P8 cores.m.nodes.n.config",
        "node 'n' has config 5 (number), not an object"),
    "a node without a type": ('g.node("n", {config: {}});', "P8 cores.m.nodes.n.type", "node 'n' names no type"),
    "a lone surrogate in a name": ('g.node("n\\ud800", "program_test_echo");', "P2 bad.js:5:",
                                   "lone surrogate"),
    "a lone surrogate in a config": (
        'g.node("n", {type: "program_test_echo", config: {value: "\\udc00"}});', "P2 bad.js:5:",
        "lone surrogate"),
    "a lone surrogate in a key": (
        'g.node("n", {type: "program_test_echo", config: {"\\ud800": 1}});', "P2 bad.js:5:",
        "lone surrogate"),
}


@pytest.mark.parametrize("name", SHAPES)
def test_a_declaration_of_the_wrong_shape_is_a_diagnostic_naming_the_item(compiler, name):
    extra, start, fragment = SHAPES[name]
    text = compile_error(compiler, HELLO_WITH.format(extra=extra))
    first, *lines = text.split("\n")
    assert first == "Program compilation failed"
    assert any(line.startswith(start) and fragment in line for line in lines), text
    assert "json.exception" not in text


THROWN = {
    "null": ("throw null;", "the program threw null"),
    "undefined": ("throw undefined;", "the program threw undefined"),
    # A lone surrogate's three bytes, each shown as U+FFFD.
    "a lone surrogate": ('throw "\\ud800";', "the program threw \ufffd\ufffd\ufffd"),
    "a lone surrogate in an error": ('throw new Error("x\\udfff");', "the program threw Error: x\ufffd\ufffd\ufffd"),
}


@pytest.mark.parametrize("name", THROWN)
def test_what_was_thrown_is_reported_as_text(compiler, name):
    script, message = THROWN[name]
    text = compile_error(compiler, script)
    assert text.split("\n")[1].endswith(message), text


def test_a_huge_thrown_message_is_cut(compiler):
    text = compile_error(compiler, 'throw new Error("m".repeat(10 * 1024 * 1024));')
    assert len(text.encode()) < 3000
    assert text.split("\n")[1].startswith("P2 bad.js:1:"), text[:200]
    assert "the program threw Error: mmm" in text and text.endswith("...")
