#!/usr/bin/env bash
# The whole test suite: set everything up, run the C++ tests, then pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
setup_all -Ccmake.define.BRINDLAX_BUILD_TESTS=ON
say "running C++ tests"
"$VENV/bin/ctest" --test-dir "$BUILD_DIR" --output-on-failure
say "running Python tests"
cd "$ROOT"
exec "$VENV/bin/python" -m pytest "$@"
