"""The build fetches the QuickJS sources by name and pinned version, under pip's build isolation
too, and says what went wrong when it cannot.

Two builds fetching at once: a stand-in for pip hands out the real source distribution (taken
from the cache the build filled) half at a time, so that one build's download is still
half-written while the other's is done.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

from fixtures.build_tools import build_tool

ROOT = Path(__file__).resolve().parents[2]
QUICKJS_CMAKE = ROOT / "engine" / "cmake" / "QuickJS.cmake"

# Stands in for `python -m pip --version` and `python -m pip download ... --dest DIR quickjs-ng==V`.
# The download writes the first half of the file, waits until the other build's stand-in has
# started too, then writes the rest; the stand-in that started first finishes at once, the other
# a moment later.
FAKE_PIP = textwrap.dedent(
    """
    import sys, time
    from pathlib import Path

    args = sys.argv[1:]
    if args == ["--version"]:
        sys.exit(print("pip (stand-in)"))
    dest = Path(args[args.index("--dest") + 1])
    sdist, meeting = Path(sys.argv[0]).parent / "sdist.tar.gz", Path(sys.argv[0]).parent / "meeting"
    data = sdist.read_bytes()
    dest.mkdir(parents=True, exist_ok=True)
    with open(dest / sdist_name, "wb") as out:
        out.write(data[: len(data) // 2])
        out.flush()
        arrived = len(list(meeting.iterdir()))
        (meeting / str(arrived)).touch()
        deadline = time.monotonic() + 30
        while len(list(meeting.iterdir())) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        if arrived:
            time.sleep(2)
        out.write(data[len(data) // 2 :])
    """
)


def cached_sdist() -> Path:
    version = re.search(r"set\(QUICKJS_NG_VERSION (\S+)\)", QUICKJS_CMAKE.read_text()).group(1)
    cache = Path(os.environ.get("BRINDLAX_CACHE_DIR", Path.home() / ".cache" / "brindlax"))
    return cache / f"quickjs_ng-{version}.tar.gz"


def build_requirements() -> list[str]:
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]


def quickjs_only_project(path: Path, *extra_lines: str) -> Path:
    """A CMake project that does nothing but what the real build's configure does for QuickJS."""
    path.mkdir()
    (path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.24)\n"
        "project(quickjs_fetch LANGUAGES NONE)\n"
        f'include("{QUICKJS_CMAKE}")\n'
        "find_package(Threads REQUIRED)\n" + "".join(line + "\n" for line in extra_lines)
    )
    return path


def test_two_builds_fetch_the_quickjs_sources_at_once(tmp_path):
    sdist = cached_sdist()
    assert sdist.is_file(), f"the build left no QuickJS source distribution at {sdist}"
    pip_dir = tmp_path / "pip"
    (pip_dir / "meeting").mkdir(parents=True)
    shutil.copyfile(sdist, pip_dir / "sdist.tar.gz")
    script = pip_dir / "fake_pip.py"
    script.write_text(f"sdist_name = {sdist.name!r}\n" + FAKE_PIP)
    python = pip_dir / "python"
    python.write_text(f'#!/bin/sh\nshift 2\nexec "{sys.executable}" "{script}" "$@"\n')  # drops "-m pip"
    python.chmod(0o755)

    project = quickjs_only_project(tmp_path / "project")
    env = dict(os.environ, BRINDLAX_CACHE_DIR=str(tmp_path / "cache"))
    builds = [
        subprocess.Popen(
            [build_tool("cmake"), "-S", project, "-B", tmp_path / f"build{i}", "-G", "Ninja",
             f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}", f"-DPython_EXECUTABLE={python}"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )
        for i in range(2)
    ]
    try:
        outputs = [build.communicate(timeout=90)[0] for build in builds]
    finally:
        for build in builds:
            build.kill()
    for build, output in zip(builds, outputs):
        assert build.returncode == 0, output
    assert (tmp_path / "cache" / sdist.name).read_bytes() == sdist.read_bytes()
    assert [p.name for p in (tmp_path / "cache").iterdir()] == [sdist.name]


def test_an_isolated_build_fetches_the_quickjs_sources_into_an_empty_cache(tmp_path):
    # pip's own build isolation, with the real build's requirements: configure runs in an
    # environment that has those packages and nothing else.
    project = quickjs_only_project(
        tmp_path / "project", "set_target_properties(quickjs PROPERTIES EXCLUDE_FROM_ALL TRUE)"
    )
    requires = ", ".join(f'"{r}"' for r in build_requirements())
    (project / "pyproject.toml").write_text(
        f'[build-system]\nrequires = [{requires}]\nbuild-backend = "scikit_build_core.build"\n\n'
        '[project]\nname = "quickjs-fetch-probe"\nversion = "0"\n\n'
        "[tool.scikit-build]\nwheel.packages = []\n"
    )
    cache = tmp_path / "cache"
    env = dict(os.environ, BRINDLAX_CACHE_DIR=str(cache), PIP_DISABLE_PIP_VERSION_CHECK="1")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", tmp_path / "wheels", project],
        env=env, capture_output=True, text=True, timeout=900,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert (cache / cached_sdist().name).read_bytes() == cached_sdist().read_bytes()


def test_a_build_whose_python_cannot_run_pip_says_so(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", tmp_path / "venv"], check=True)
    project = quickjs_only_project(tmp_path / "project")
    result = subprocess.run(
        [build_tool("cmake"), "-S", project, "-B", tmp_path / "build", "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}", f"-DPython_EXECUTABLE={tmp_path / 'venv/bin/python'}"],
        env=dict(os.environ, BRINDLAX_CACHE_DIR=str(tmp_path / "cache")),
        capture_output=True, text=True, timeout=120,
    )
    error = " ".join((result.stdout + result.stderr).split())
    assert result.returncode != 0
    assert "cannot run it" in error and "No module named pip" in error, error
    assert "build requirements in pyproject.toml" in error, error
