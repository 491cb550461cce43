#!/usr/bin/env bash
# Every benchmark, each printing its figures beside a baseline measured in the same run. Sets
# up and builds first, as the README's commands do, so it works on a fresh clone. A benchmark
# that fails does not stop the others: the failed ones are named at the end.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
setup_package test
failed=()
for benchmark in "$ROOT"/bench/bench_*.py; do
    say "running bench/$(basename "$benchmark")"
    "$VENV/bin/python" "$benchmark" || failed+=("bench/$(basename "$benchmark")")
done
[ ${#failed[@]} -eq 0 ] || die "failed: ${failed[*]}"
say "all benchmarks ran"
