import sys
from pathlib import Path

# Test helpers live in tests/fixtures and are imported as the package `fixtures`.
sys.path.insert(0, str(Path(__file__).parent))
