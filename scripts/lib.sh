# Shared set-up steps for the project's scripts. Source it; do not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
# Each way of building has a build folder of its own, so none undoes another's settings; all
# sit at the same depth, so the compiler cache hits across them (CMakeLists.txt). A plain
# `pip install .` builds in build/pip (pyproject.toml).
TEST_BUILD_DIR="$ROOT/build/python"
DEMO_BUILD_DIR="$ROOT/build/demo"

# Debian packages the native build needs, and those only the tests need besides (the C++ test
# framework, the PostgreSQL server, the certificate tool and the C++ format check).
BUILD_PACKAGES=(
    g++ pkg-config ccache
    libasio-dev nlohmann-json3-dev
    libsqlite3-dev libpq-dev libcurl4-openssl-dev libssl-dev
)
TEST_PACKAGES=(libgtest-dev clang-format postgresql pgbouncer openssl)

say() { printf '==> %s\n' "$*"; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

is_python312() {
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

# BRINDLAX_PYTHON wins; then python3.12 on PATH; then pyenv's and the usual install folders.
find_python312() {
    local candidate
    for candidate in "${BRINDLAX_PYTHON:-}" "$(command -v python3.12 || true)" \
        "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && is_python312 "$candidate"; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    die "CPython 3.12 was not found. Install it (for example 'pyenv install 3.12') or set BRINDLAX_PYTHON to its path."
}

# Installs those of the Debian packages named that are missing.
install_debian_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing Debian packages (install them as root): ${missing[*]}"
    say "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

make_venv() {
    if [ -x "$VENV/bin/python" ] && is_python312 "$VENV/bin/python"; then
        return 0
    fi
    local python
    python="$(find_python312)"
    say "creating .venv with $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
}

# Builds the extension incrementally in the build folder given first, and installs the package
# into .venv, with the extra given second (none when empty). Further arguments go to pip as
# scikit-build-core settings, e.g. -Ccmake.define.X=ON. The build prints its progress: the first
# one compiles a few hundred units.
install_project() {
    local build_dir="$1" extra="$2"
    shift 2
    say "installing build tools"
    "$VENV/bin/pip" install -q --disable-pip-version-check \
        "scikit-build-core>=0.10" "pybind11==2.13.6" "pybind11-stubgen==3.0.0" \
        "cmake>=3.24" "ninja>=1.11"
    say "building and installing brindlax_engine in ${build_dir#"$ROOT"/}"
    export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
    PATH="$VENV/bin:$PATH" "$VENV/bin/pip" install -v --disable-pip-version-check \
        --no-build-isolation --no-deps -Cbuild-dir="$build_dir" "$@" "$ROOT"
    if [ -n "$extra" ]; then
        say "installing the $extra extra's packages"
        "$VENV/bin/pip" install -q --disable-pip-version-check "brindlax_engine[$extra]"
    fi
}

# Some test peers run on releases of official SDKs other than the test extra's, each in its own
# environment under .cache: the A2A agents, one release per wire dialect
# (tests/fixtures/a2a_agent_servers), and an MCP server of the MCP SDK's previous major
# (tests/fixtures/mcp_sdk_1). An environment is made once and kept while its pinned list stays
# the same.
A2A_AGENT_ENVS="$ROOT/.cache/a2a-agents"
MCP_SDK_1_ENV="$ROOT/.cache/mcp-sdk-1"

# make_pinned_env REQUIREMENTS ENV
make_pinned_env() {
    local requirements="$1" env="$2"
    cmp -s "$requirements" "$env/requirements.txt" && return 0
    say "installing the test peers' SDK $(basename "$env") into $env"
    rm -rf "$env"
    "$(find_python312)" -m venv "$env"
    "$env/bin/pip" install -q --disable-pip-version-check -r "$requirements"
    cp "$requirements" "$env/requirements.txt"
}

make_sdk_envs() {
    local requirements name
    for requirements in "$ROOT"/tests/fixtures/a2a_agent_servers/requirements-*.txt; do
        name="$(basename "$requirements" .txt)"
        make_pinned_env "$requirements" "$A2A_AGENT_ENVS/${name#requirements-}"
    done
    make_pinned_env "$ROOT/tests/fixtures/mcp_sdk_1/requirements.txt" "$MCP_SDK_1_ENV"
}

# make_sdk_envs in the background, its output held back until wait_for_sdk_envs: the
# environments wait mostly on downloads, so they are made while the build keeps the cores busy.
start_sdk_envs() {
    SDK_ENVS_LOG="$(mktemp "${TMPDIR:-/tmp}/brindlax-sdk-envs.XXXXXX")"
    make_sdk_envs >"$SDK_ENVS_LOG" 2>&1 &
    SDK_ENVS_PID=$!
}

wait_for_sdk_envs() {
    local status=0
    wait "$SDK_ENVS_PID" || status=$?
    cat "$SDK_ENVS_LOG"
    rm -f "$SDK_ENVS_LOG"
    [ "$status" -eq 0 ] || die "the environments of the test peers' SDKs could not be made"
}

# What the demo and the benchmarks need: the native build and the package with the extra given
# (none when empty), nothing the tests alone need.
setup_package() {
    install_debian_packages "${BUILD_PACKAGES[@]}"
    make_venv
    install_project "$DEMO_BUILD_DIR" "$1"
}
