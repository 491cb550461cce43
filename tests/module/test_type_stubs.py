"""The package is typed: it ships stubs of _brindlax with py.typed, its signatures name Python
classes, and the examples type-check against it."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import brindlax_engine
from brindlax_engine import _brindlax

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(brindlax_engine.__file__).parent


def test_the_package_ships_stubs_of_the_module():
    assert (PACKAGE / "py.typed").is_file()
    stub = (PACKAGE / "_brindlax" / "__init__.pyi").read_text()
    assert "class GraphEngine:" in stub
    assert {path.name for path in (PACKAGE / "_brindlax").iterdir()} >= {"__init__.pyi", "a2a.pyi", "mcp.pyi"}


def bound_callables(namespace, seen):
    """(qualified name, callable) of every function, method and property accessor bound here."""
    for name, member in vars(namespace).items():
        if isinstance(member, type) or type(member).__name__ == "module":
            own = getattr(member, "__module__", getattr(member, "__name__", "")) or ""
            if own.startswith(_brindlax.__name__) and id(member) not in seen:
                seen.add(id(member))
                yield from bound_callables(member, seen)
        elif isinstance(member, (staticmethod, classmethod)):
            yield f"{namespace.__name__}.{name}", member.__func__
        elif isinstance(member, property):
            yield from ((f"{namespace.__name__}.{name}", f) for f in (member.fget, member.fset) if f is not None)
        elif callable(member) and member.__doc__:
            yield f"{namespace.__name__}.{name}", member


def signature_lines(function):
    name = re.escape(getattr(function, "__name__", ""))
    return [line for line in function.__doc__.splitlines() if re.match(rf"(\d+\. )?{name}\(", line)]


def test_signatures_name_python_classes_not_cpp_ones():
    wrong = [
        f"{name}: {line}"
        for name, function in bound_callables(_brindlax, set())
        for line in signature_lines(function)
        if "::" in line or " object at 0x" in line
    ]
    assert wrong == []


@pytest.mark.parametrize(
    "function, shown",
    [
        (_brindlax.GraphEngine.compile, "registry: brindlax_engine._brindlax.GraphRegistry = None"),
        (_brindlax.make_provider_request, "tools: brindlax_engine._brindlax.ChatToolList = ChatToolList()"),
        (_brindlax.NativeArchive.open, "descriptor: brindlax_engine._brindlax.ValidatedDescriptor"),
        (_brindlax.ToolCallList.append, "x: brindlax_engine._brindlax.ToolCall"),
        (_brindlax.RunConfig.cancel_token.fget, "-> brindlax_engine._brindlax.CancelToken"),
    ],
)
def test_a_class_bound_later_shows_its_python_name(function, shown):
    assert shown in function.__doc__


def test_the_examples_type_check_against_the_stubs(tmp_path):
    # Unannotated functions are checked too. Reading an optional member or one kind of a part
    # without narrowing it first is left to the reader: the examples know which run they made.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path), "--follow-imports=silent",
         "--check-untyped-defs", "--disable-error-code=union-attr", "examples"],
        cwd=ROOT, env=dict(os.environ, MYPYPATH=str(ROOT / "tests")), capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
