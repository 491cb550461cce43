#!/usr/bin/env bash
# The whole test suite: set everything up, run the C++ tests, pytest and the style checks, and
# fail at the end when any of them failed. Arguments go to pytest.
#
# The PostgreSQL tests use the server named by BRINDLAX_TEST_POSTGRES_DSN (a libpq connection
# string). Without it, this script runs a throwaway server of its own for as long as it runs.
# CI (CI=true) builds with compiler warnings as errors; BRINDLAX_WERROR=ON or OFF chooses
# elsewhere.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
if [ "${CI:-}" = true ]; then werror="${BRINDLAX_WERROR:-ON}"; else werror="${BRINDLAX_WERROR:-OFF}"; fi
install_debian_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
start_sdk_envs
make_venv
install_project "$TEST_BUILD_DIR" test \
    -Ccmake.define.BRINDLAX_BUILD_TESTS=ON -Ccmake.define.BRINDLAX_WERROR="$werror"
wait_for_sdk_envs
if [ -z "${BRINDLAX_TEST_POSTGRES_DSN:-}" ]; then
    say "starting a throwaway PostgreSQL server"
    BRINDLAX_TEST_POSTGRES_DIR="$(mktemp -d "${TMPDIR:-/tmp}/brindlax-postgres.XXXXXX")"
    export BRINDLAX_TEST_POSTGRES_DIR  # lets the reconnection test restart the server
    trap 'bash "$ROOT/scripts/postgres.sh" stop "$BRINDLAX_TEST_POSTGRES_DIR"' EXIT
    BRINDLAX_TEST_POSTGRES_DSN="$(bash "$ROOT/scripts/postgres.sh" start "$BRINDLAX_TEST_POSTGRES_DIR")"
    export BRINDLAX_TEST_POSTGRES_DSN
fi
failed=()
say "running C++ tests"
"$VENV/bin/ctest" --test-dir "$TEST_BUILD_DIR" --output-on-failure || failed+=("C++ tests")
say "running Python tests"
cd "$ROOT"
"$VENV/bin/python" -m pytest "$@" || failed+=("Python tests")
bash "$ROOT/scripts/check_style.sh" || failed+=("style checks")
[ ${#failed[@]} -eq 0 ] || die "failed: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
say "all passed"
