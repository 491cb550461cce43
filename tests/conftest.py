import importlib.util
import os
import sys
from pathlib import Path

import pytest

# Test helpers live in tests/fixtures and are imported as the package `fixtures`.
sys.path.insert(0, str(Path(__file__).parent))

BUILD_DIR = Path(__file__).resolve().parent.parent / "build" / "python"


def pytest_configure(config):
    """The test build ends a process that breaks a fork-safety lock rule, with a message naming the
    locks (docs/internals/architecture.md, "Fork safety"). In this process stderr is captured to a
    file that dies with it: the engine writes the message to the terminal's stderr too, through the
    path BRINDLAX_LOCK_ORDER_REPORT names (open for the processes the tests start as well)."""
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture()
    terminal = os.dup(2)
    if capture is not None:
        capture.resume_global_capture()
    os.environ.setdefault("BRINDLAX_LOCK_ORDER_REPORT", f"/proc/{os.getpid()}/fd/{terminal}")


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
