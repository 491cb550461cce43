#!/usr/bin/env bash
# The main job: set everything up, then run the example agent graph.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
setup_all
say "running examples/agent_demo.py"
exec "$VENV/bin/python" "$ROOT/examples/agent_demo.py" "$@"
