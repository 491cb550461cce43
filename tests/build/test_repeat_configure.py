"""Configuring an unchanged checkout again as pip's isolated builds do changes no compile command,
rewrites no file a compile reads and removes no compiled object, so the build after it compiles
nothing. Each isolated build installs pybind11, and maybe CMake, afresh, in a folder of a new name
and with new timestamps, and scikit-build-core, seeing a new build environment, deletes the build
folder's CMakeCache.txt and CMakeFiles folder; each configure here does the same. (CMake's own rule
for static libraries names the CMake that wrote it: after a CMake of a new folder the libraries are
archived and linked again, which takes seconds.)
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pybind11
import pytest

from fixtures.build_tools import build_tool, configure_command

PYBIND11_HEADERS_COPY = Path("_deps/pybind11/include/pybind11")
# Files CMake writes for itself on every configure; no compile reads them.
CMAKE_OWN_FILES = {"CMakeCache.txt", "build.ninja", "cmake_install.cmake"}
# What the wheel holds, built.
BUILT_TARGETS = ["_brindlax", "brindlax_program_sandbox"]


def fresh_pybind11(destination: Path) -> Path:
    """The installed pybind11 package copied with new timestamps, as pip installs it."""
    shutil.copytree(Path(pybind11.__file__).parent, destination, copy_function=shutil.copyfile)
    return destination


def link_or_copy(source, destination) -> None:
    try:
        os.link(source, destination)
    except OSError:  # another file system
        shutil.copy2(source, destination)


def moved_cmake(build: Path, destination: Path) -> Path:
    """The CMake that configured `build`, its executable and modules linked into a new folder."""
    cmake = Path(re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)[1])
    prefix = cmake.parent.parent
    (destination / "bin").mkdir(parents=True)
    link_or_copy(cmake, destination / "bin" / cmake.name)
    for modules in (prefix / "share").glob("cmake-*"):
        shutil.copytree(modules, destination / "share" / modules.name, copy_function=link_or_copy)
    return destination / "bin" / cmake.name


def configure(build: Path, pybind11_package: Path, cmake: Path | None = None) -> None:
    command = configure_command(build, f"-Dpybind11_DIR={pybind11_package / 'share' / 'cmake' / 'pybind11'}")
    result = subprocess.run([cmake or command[0], *command[1:]], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def as_a_new_build_environment(build: Path) -> None:
    (build / "CMakeCache.txt").unlink()
    shutil.rmtree(build / "CMakeFiles")


def compile_commands(build: Path) -> list[str]:
    listed = subprocess.run([build_tool("ninja"), "-C", build, "-t", "commands", *BUILT_TARGETS],
                            capture_output=True, text=True, check=True, timeout=60)
    return [command for command in listed.stdout.splitlines() if " -c " in command]


def timestamps(build: Path) -> dict[Path, int]:
    found = {}
    for path in build.rglob("*"):
        relative = path.relative_to(build)
        if path.is_file() and relative.parts[0] != "CMakeFiles" and relative.name not in CMAKE_OWN_FILES:
            found[relative] = path.stat().st_mtime_ns
    return found


@pytest.mark.parametrize("edited_header", [None, "detail/common.h"])
def test_configuring_again_rewrites_only_what_changed(tmp_path, edited_header):
    build = tmp_path / "build"
    configure(build, fresh_pybind11(tmp_path / "first"))
    commands, before = compile_commands(build), timestamps(build)

    second = fresh_pybind11(tmp_path / "second")
    shutil.rmtree(tmp_path / "first")
    if edited_header:
        with open(second / "include" / "pybind11" / edited_header, "a") as header:
            header.write("// edited\n")
    cmake = moved_cmake(build, tmp_path / "cmake")
    as_a_new_build_environment(build)
    configure(build, second, cmake)

    assert compile_commands(build) == commands
    cleared_objects = [command for command in commands if re.search(r" -o CMakeFiles/", command)]
    assert cleared_objects == []
    after = timestamps(build)
    rewritten = {path for path in after if after[path] != before.get(path)}
    assert rewritten == ({PYBIND11_HEADERS_COPY / edited_header} if edited_header else set())
    if edited_header:
        copied = (build / PYBIND11_HEADERS_COPY / edited_header).read_text()
        assert copied == (second / "include" / "pybind11" / edited_header).read_text()
