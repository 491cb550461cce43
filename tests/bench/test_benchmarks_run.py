"""Every benchmark in bench/ runs to its end in a smoke run (its smallest size, one round), so that
none breaks unseen. Nothing is timed and no figure is checked: only that it ran."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("benchmark", sorted(path.name for path in BENCH.glob("bench_*.py")))
def test_benchmark_runs(benchmark):
    ran = subprocess.run([sys.executable, str(BENCH / benchmark)], cwd=BENCH, capture_output=True, text=True,
                         env={**os.environ, "BRINDLAX_BENCH_SMOKE": "1"}, timeout=240)
    assert ran.returncode == 0, f"{benchmark} exited with {ran.returncode}:\n{ran.stdout}\n{ran.stderr}"
