"""examples/program_demo.py runs examples/support_triage.js and reports each step."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_program_demo_runs_and_reports_each_step():
    completed = subprocess.run([sys.executable, str(ROOT / "examples" / "program_demo.py")],
                               capture_output=True, text=True, check=False, timeout=120)
    assert completed.returncode == 0, completed.stderr
    for line in ["Activated at generation 1",
                 "Interrupted at 'approve': Send this answer? (answer as boolean)",
                 "the draft: The second charge is a refund hold",
                 "Completed after support_triage/classify -> support_triage/billing -> support_triage/approve, attempt 2",
                 "approved = True",
                 "BudgetExhausted: llm_call node 'bug': the provider call was not sent",
                 "roll back expecting generation 1 again: Conflict",
                 "generation 3 runs the first version again: True"]:
        assert line in completed.stdout
    assert completed.stderr == ""
