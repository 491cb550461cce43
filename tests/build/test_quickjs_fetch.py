"""Two builds that fetch the QuickJS sources at the same time must both succeed.

The sources come from PyPI through `python -m pip download`; here a stand-in for pip hands out the
real source distribution (taken from the cache the build filled) half at a time, so that one
build's download is still half-written while the other's is done.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
QUICKJS_CMAKE = ROOT / "engine" / "cmake" / "QuickJS.cmake"

# Stands in for `python -m pip download ... --dest DIR quickjs-ng==V`: writes the first half of the
# file, waits until the other build's stand-in has started too, then writes the rest; the
# stand-in that started first finishes at once, the other a moment later.
FAKE_PIP = textwrap.dedent(
    """
    import sys, time
    from pathlib import Path

    args = sys.argv[1:]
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


def build_tool(name: str) -> str:
    found = shutil.which(name, path=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    assert found, f"{name} is not installed: run scripts/test.sh"
    return found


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

    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.24)\n"
        "project(quickjs_fetch LANGUAGES NONE)\n"
        f'include("{QUICKJS_CMAKE}")\n'
        "find_package(Threads REQUIRED)\n"
    )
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
