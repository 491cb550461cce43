"""The JavaScript examples of docs/programs.md compile as the page says."""

import re
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.programs import DIGEST, Echo

PAGE = Path(__file__).resolve().parents[2] / "docs" / "programs.md"
EXAMPLES = re.findall(r"```javascript\n(.*?)```", PAGE.read_text(), re.S)
TYPES = ["intent_classifier", "code_search", "log_search", "step"]


@pytest.fixture(scope="module")
def compiler():
    builder = bx.ProgramRegistryBuilder().add_registered_node("llm_call", "1.0.0", DIGEST)
    for name in TYPES:
        bx.NodeFactory.register_type(name, lambda node, config, ctx: Echo(node, config))
        builder.add_registered_node(name, "1.0.0", DIGEST)
    return bx.ProgramCompiler(builder.build())


def test_the_page_has_its_examples():
    assert len(EXAMPLES) == 2


@pytest.mark.parametrize("example", EXAMPLES, ids=["support triage", "pipeline helper"])
def test_each_example_compiles(compiler, example):
    bundle = compiler.compile(bx.ProgramSource.from_javascript("example.js", example))
    assert bundle.sealed_core_definitions


def test_the_triage_example_seals_what_the_page_shows(compiler):
    bundle = compiler.compile(bx.ProgramSource.from_javascript("support_triage.js", EXAMPLES[0]))
    [core] = bundle.sealed_core_definitions
    definition = core["definition"]
    assert definition["nodes"]["logs"] == {"type": "log_search"}
    assert definition["nodes"]["approve"] == {
        "type": "program.await_input",
        "config": {"writes": "approval", "prompt": "Send this report?"},
    }
    assert {"from": ["search", "logs"], "to": "report"} in definition["edges"]
    assert bundle.execution_guarantee == bx.ExecutionGuarantee.Recorded
