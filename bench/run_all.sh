#!/usr/bin/env bash
# Runs every benchmark against the installed package; each prints its ratio to a baseline.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for benchmark in "$ROOT"/bench/bench_*.py; do
    "$ROOT/.venv/bin/python" "$benchmark"
done
