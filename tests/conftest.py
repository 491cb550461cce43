import importlib.util
import sys
from pathlib import Path

import pytest

# Test helpers live in tests/fixtures and are imported as the package `fixtures`.
sys.path.insert(0, str(Path(__file__).parent))

BUILD_DIR = Path(__file__).resolve().parent.parent / "build" / "python"


@pytest.fixture(scope="session")
def engine_made():
    """The test-only module _brindlax_testing: it makes the records that only the engine makes
    (usage, errors, completions, failures, outcomes) and hands them out as _brindlax's own classes.

    scripts/test.sh builds it beside the extension (BRINDLAX_BUILD_TESTS=ON); it is never installed,
    so it is loaded from the build tree.
    """
    import brindlax_engine  # noqa: F401  registers the classes the module hands out

    found = sorted((BUILD_DIR / "testing").glob("_brindlax_testing.*.so"))
    if not found:
        pytest.fail(f"_brindlax_testing is not built in {BUILD_DIR / 'testing'}: run scripts/test.sh")
    spec = importlib.util.spec_from_file_location("_brindlax_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def model_server():
    """A running loopback model server (fixtures/model_server.py)."""
    from fixtures.model_server import ModelServer

    with ModelServer() as running:
        yield running
