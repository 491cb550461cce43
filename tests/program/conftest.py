import pytest

import brindlax_engine as bx
from fixtures.programs import host_registry


@pytest.fixture(scope="module")
def registry():
    """Node types that run, for hosts (test modules about compiling define their own)."""
    return host_registry()


@pytest.fixture
def host(registry):
    """A host for owner scope "team-a" without a ceiling."""
    return bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
