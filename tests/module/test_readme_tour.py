"""The README's tour and the demo it sends newcomers to, run as they are written."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def python_blocks(document: Path) -> list[str]:
    return re.findall(r"```python\n(.*?)```", document.read_text(), re.S)


@pytest.fixture
def tour(tmp_path, monkeypatch, capsys):
    """Runs the README's Python blocks in order, in an empty folder; returns their names and
    the lines they printed."""
    monkeypatch.chdir(tmp_path)
    blocks = python_blocks(ROOT / "README.md")
    namespace: dict = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    return blocks, namespace, capsys.readouterr().out.splitlines()


def test_tour_values_behave_as_its_comments_say(tour):
    _, names, _ = tour
    assert [call.id for call in names["message"].tool_calls] == ["c1", "c2"]
    assert names["token"].is_cancelled()


def test_tour_prints_what_its_comment_shows(tour):
    blocks, _, printed = tour
    shown = [line.removeprefix("# ") for block in blocks for line in block.splitlines()
             if line.startswith("# [")]
    assert printed == shown


def test_demo_runs_and_reports_each_step():
    completed = subprocess.run([sys.executable, str(ROOT / "examples" / "agent_demo.py")],
                               capture_output=True, text=True, check=False)
    assert completed.returncode == 0, completed.stderr
    for line in ["the model asks for the tool weather({'city': 'Oslo'})",
                 "assistant: Today: rain and 9 degrees in Oslo; sun tomorrow in Oslo.",
                 "the run stopped at 'approve'",
                 "approved = True",
                 "INTERRUPT   approve",
                 "stopped at 'approve' after model -> tools -> model",
                 "hook: the model's answer arrived (completed)",
                 "1 user      UntrustedInput What's the weather in Oslo?  (its call: Succeeded)",
                 "4 tool      ToolOutput     sun tomorrow in Oslo  (its call: Succeeded)"]:
        assert line in completed.stdout
    assert completed.stderr == ""
