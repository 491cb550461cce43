#!/usr/bin/env bash
# The main job: set up what the demo needs, then run the example agent graph.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
setup_package ""
say "running examples/agent_demo.py"
exec "$VENV/bin/python" "$ROOT/examples/agent_demo.py" "$@"
