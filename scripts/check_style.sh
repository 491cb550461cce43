#!/usr/bin/env bash
# Style checks: the C++ sources against .clang-format, and ruff on the Python files
# (pyproject.toml holds its settings). Exits non-zero when either finds something.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The checked-in C++ is formatted by Debian 12's clang-format. Other majors format some
# constructs differently, so the check runs only with this one and says so when it is missing.
CLANG_FORMAT_MAJOR=14

clang_format_major() {
    "$1" --version 2>/dev/null | grep -oE 'version [0-9]+' | grep -oE '[0-9]+' | head -n 1
}

find_clang_format() {
    local candidate
    for candidate in "clang-format-$CLANG_FORMAT_MAJOR" clang-format; do
        if command -v "$candidate" >/dev/null &&
            [ "$(clang_format_major "$candidate")" = "$CLANG_FORMAT_MAJOR" ]; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

cpp_sources() {
    if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$ROOT" ls-files -- '*.cpp' '*.hpp'
    else
        (cd "$ROOT" && find engine include src tests bench -name '*.cpp' -o -name '*.hpp')
    fi
}

check_cpp_format() {
    local clang_format found misformatted
    if ! clang_format="$(find_clang_format)"; then
        found="$(command -v clang-format >/dev/null && clang-format --version || echo none)"
        say "skipping the C++ format check: it needs clang-format $CLANG_FORMAT_MAJOR (found: $found)"
        return 0
    fi
    say "checking C++ formatting with $("$clang_format" --version)"
    misformatted="$(cd "$ROOT" && cpp_sources | xargs -r "$clang_format" --dry-run 2>&1 |
        grep -oE '^[^:]+\.(cpp|hpp):' | tr -d ':' | sort -u || true)"
    if [ -n "$misformatted" ]; then
        printf '%s\n' "$misformatted" | sed 's/^/    /' >&2
        printf 'error: these files differ from .clang-format: run %s -i on them\n' "$clang_format" >&2
        return 1
    fi
}

check_python_lint() {
    say "checking Python files with ruff"
    (cd "$ROOT" && "$VENV/bin/ruff" check --no-cache .)
}

status=0
check_cpp_format || status=1
check_python_lint || status=1
exit "$status"
