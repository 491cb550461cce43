"""The package is typed: it ships stubs of _brindlax with py.typed, its signatures name Python
classes, the stubs hold what the module holds, and the examples and the getting-started agent pass
mypy --strict against them."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import brindlax_engine
from brindlax_engine import _brindlax
from fixtures.docs_examples import chains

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


def strict_mypy(paths, cache, mypy_path=()):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *map(str, paths)],
        cwd=ROOT, env=dict(os.environ, MYPYPATH=os.pathsep.join(map(str, mypy_path))),
        capture_output=True, text=True, timeout=300,
    )


def test_the_examples_and_the_getting_started_agent_pass_strict_type_checks(tmp_path):
    agent = tmp_path / "getting_started_agent.py"
    [chain] = [chain for chain in chains("getting-started.md") if "LoopbackModel(answer)" in chain[0].code]
    agent.write_text("\n".join(block.code for block in chain))
    done = strict_mypy([*sorted((ROOT / "examples").glob("*.py")), agent], tmp_path / "cache", [ROOT / "examples"])
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_types_accept_the_uses_of_the_api_and_refuse_its_misuses(tmp_path):
    done = strict_mypy([ROOT / "tests" / "fixtures" / "typed_uses.py"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


# What stubtest reports that says nothing about the stubs: pybind11's metaclass and its functions'
# run-time signature (*args, **kwargs) on every class and function, the marker pybind11 puts on
# the list types, the attribute methods stubs give classes with an attribute dictionary, an enum
# member no stub can spell (cmake/type_stubs.py).
STUBTEST_NOISE = re.compile(
    r"is inconsistent, metaclass differs$"
    r"|is inconsistent, stub does not have \*args parameter"
    r"|\.__pybind11_module_local_\w+ is not present in stub$"
    r"|\.(GraphEngine|NodeContext)\.__[gs]etattr__ is not present at runtime$"
    r"|\.HookPredicateKind\.True is not present in stub$"
)


def test_the_stubs_hold_what_the_module_holds(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "brindlax_engine"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    findings = [line for line in done.stdout.splitlines() if not STUBTEST_NOISE.search(line)]
    assert findings == [] and "error" not in done.stderr.lower(), "\n".join(findings) + done.stderr


def test_the_package_exports_every_public_name_of_the_module():
    own = {"AsyncTool", "GraphNode", "JSON", "NodeInterrupt", "__version__"}
    public = {name for name in vars(_brindlax) if not name.startswith("_")}
    assert set(brindlax_engine.__all__) == own | public
    assert len(brindlax_engine.__all__) == len(set(brindlax_engine.__all__))
