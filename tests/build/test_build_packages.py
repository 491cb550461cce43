"""A machine without the build's Debian packages is told at the start of configure which of them to
install, and the same build folder configures once they are there (as `pip install .` reuses
build/pip).
"""

import os
import subprocess

import pybind11
import pytest

from fixtures.build_tools import ROOT, configure_command


def build_packages() -> list[str]:
    listed = subprocess.run(
        ["bash", "-c", 'source scripts/lib.sh; echo "${BUILD_PACKAGES[@]}"'],
        cwd=ROOT, capture_output=True, text=True, check=True,
    )
    return listed.stdout.split()


# What each case hides from configure (environment, cache entries) and the packages it then lacks.
CASES = {
    "no C++ compiler": ({"CXX": "/nonexistent/c++"}, [], ["g++"]),
    "no pkg-config modules": ({"PKG_CONFIG_LIBDIR": "/nonexistent"}, [],
                              ["libsqlite3-dev", "libpq-dev", "libcurl4-openssl-dev"]),
    "no CMake packages": ({}, [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in ("PkgConfig", "nlohmann_json", "OpenSSL")],
                          ["pkg-config", "nlohmann-json3-dev", "libssl-dev"]),
    "no asio header": ({}, ["-DCMAKE_CXX_FLAGS=-nostdinc"], ["libasio-dev"]),
}


@pytest.mark.parametrize(("hidden_env", "hidden_entries", "missing"), CASES.values(), ids=CASES.keys())
def test_configure_names_the_missing_packages(tmp_path, hidden_env, hidden_entries, missing):
    build = tmp_path / "build"
    found = [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]
    result = subprocess.run(
        configure_command(build, *found, *hidden_entries),
        env=dict(os.environ, **hidden_env), capture_output=True, text=True, timeout=300,
    )
    error = " ".join((result.stdout + result.stderr).split())
    assert result.returncode != 0
    assert f"Debian packages that are missing here: {' '.join(missing)}." in error, error
    assert f"'apt-get install {' '.join(missing)}'" in error, error
    assert f"The build's packages are {' '.join(build_packages())} (docs/building.md" in error, error

    unhidden = [f"-U{entry.removeprefix('-D').split('=')[0]}" for entry in hidden_entries]
    again = subprocess.run(configure_command(build, *found, *unhidden), capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stdout + again.stderr
