"""Configuring an unchanged checkout again rewrites no file a compile reads, so the build after it
has nothing to do. pip's isolated builds configure against a pybind11 installed afresh each time,
in a folder of a new name and with new timestamps; each configure here gets such a copy.
"""

import shutil
import subprocess
from pathlib import Path

import pybind11
import pytest

from fixtures.build_tools import configure_command

PYBIND11_HEADERS_COPY = Path("_deps/pybind11/include/pybind11")
# Files CMake writes for itself on every configure; no compile reads them.
CMAKE_OWN_FILES = {"CMakeCache.txt", "build.ninja", "cmake_install.cmake"}


def fresh_pybind11(destination: Path) -> Path:
    """The installed pybind11 package copied with new timestamps, as pip installs it."""
    shutil.copytree(Path(pybind11.__file__).parent, destination, copy_function=shutil.copyfile)
    return destination


def configure(build: Path, pybind11_package: Path) -> None:
    result = subprocess.run(
        configure_command(build, f"-Dpybind11_DIR={pybind11_package / 'share' / 'cmake' / 'pybind11'}"),
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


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
    before = timestamps(build)

    second = fresh_pybind11(tmp_path / "second")
    shutil.rmtree(tmp_path / "first")
    if edited_header:
        with open(second / "include" / "pybind11" / edited_header, "a") as header:
            header.write("// edited\n")
    configure(build, second)

    after = timestamps(build)
    rewritten = {path for path in after if after[path] != before.get(path)}
    assert rewritten == ({PYBIND11_HEADERS_COPY / edited_header} if edited_header else set())
    if edited_header:
        copied = (build / PYBIND11_HEADERS_COPY / edited_header).read_text()
        assert copied == (second / "include" / "pybind11" / edited_header).read_text()
