"""Texts that recur in converted values (member names, roles, repeated answers) come back as
themselves however alike they are, however many there are, and without holding memory that grows
with what was converted."""

import copy
import gc
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from brindlax_engine import ChatTool, GraphEngine, NodeContext, RunConfig
from fixtures.graphs import END, START, definition, registry_of

TESTS = Path(__file__).parents[1]


def tool_parameters(value):
    return ChatTool(parameters=value).parameters


def state_get_and_output(value):
    """(what a node's state.get read, the run's output) of a run given `value` as the "items" list."""
    seen = []
    engine = GraphEngine.compile(
        definition({"n": "read"}, [(START, "n"), ("n", END)], {"items": {"reducer": "append", "default": []}}),
        NodeContext(),
        registry=registry_of(read=lambda input: seen.append(copy.deepcopy(input.state.get("items"))) or []),
    )
    output = engine.run(RunConfig(input={"items": value})).output["items"]
    return seen[0], output


PATHS = {
    "ChatTool.parameters": tool_parameters,
    "RunConfig.input": lambda value: RunConfig(input={"items": value}).input["items"],
    "state.get": lambda value: state_get_and_output(value)[0],
    "the run's output": lambda value: state_get_and_output(value)[1],
}


def alike_texts():
    """Texts of lengths around the word sizes a hash reads, each beside texts that differ from it
    in one character at its start, middle or end, ASCII or not."""
    texts = []
    for length in (0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 63, 64, 65, 100):
        base = "a" * length
        texts.append(base)
        for at in {0, length // 2, length - 1} if length else ():
            for other in ("b", "\u00e9", "\u20ac", "\U0001f600"):
                texts.append(base[:at] + other + base[at + 1 :])
    return texts


ALIKE = alike_texts()


@pytest.mark.parametrize("path", PATHS)
def test_alike_texts_come_back_as_themselves_as_values_and_names(path):
    # Each record three times: a text recurs, so later reads find what earlier ones kept.
    records = [{"text": text, text: len(text)} for text in ALIKE] * 3
    for _ in range(2):
        assert PATHS[path](records) == records


def test_more_names_than_are_kept_come_back_as_themselves():
    record = {f"member-{i}": i for i in range(10_000)}
    for _ in range(2):
        assert tool_parameters([record, record]) == [record, record]


@pytest.mark.parametrize("path", ["ChatTool.parameters", "the run's output"])
def test_texts_converted_leave_no_growing_memory_behind(path):
    def convert(start):
        # Every text twice in a row (a value that recurs) and as a member name.
        texts = [f"text-{i}" for i in range(start, start + 20_000)]
        PATHS[path]([[text, text] for text in texts] + [dict.fromkeys(texts, 0)])

    convert(0)  # whatever is kept for the process is made by now
    gc.collect()
    before = sys.getallocatedblocks()
    convert(20_000)
    gc.collect()
    # Unbounded, the 40,000 new texts would stay; what is kept is capped far below that.
    assert sys.getallocatedblocks() - before < 12_000


def test_values_converted_up_to_and_during_exit_let_the_process_end_normally():
    script = textwrap.dedent("""
        import atexit
        from brindlax_engine import ChatTool

        texts = [f"text-{i % 50}" for i in range(2000)] + ["\\u00e9t\\u00e9"] * 3
        tool = ChatTool(parameters=[{text: text} for text in texts])
        kept = tool.parameters

        class ReadsWhenFreed:
            def __del__(self):
                tool.parameters

        reads_when_freed = ReadsWhenFreed()
        atexit.register(lambda: print(tool.parameters == kept))
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=TESTS, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")
