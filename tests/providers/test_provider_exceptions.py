"""The provider outcome exception classes as Python code sees them.

What the engine's provider exceptions carry when they are translated (outcome, cause, error_kind,
dispatch_error) is tested in tests/native/embedded/provider_exceptions_test.cpp: their translator is
local to the module, so only a function bound beside it can raise them before providers exist.
"""

import pytest

from brindlax_engine import _brindlax as bx

CLASSES = [
    (bx.ProviderOutcomeError, RuntimeError),
    (bx.ProviderObserverError, bx.ProviderOutcomeError),
    (bx.ProviderBudgetSettlementError, bx.ProviderOutcomeError),
]


@pytest.mark.parametrize("cls, base", CLASSES)
def test_classes_live_in_the_extension_module(cls, base):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "brindlax_engine._brindlax"
    assert cls.__qualname__ == cls.__name__
    assert getattr(bx, cls.__name__) is cls


def test_classes_are_registered_after_the_provider_model_and_before_the_provider_types():
    names = list(vars(bx))
    position = names.index("ProviderOutcomeError")
    assert names[position: position + 3] == [
        "ProviderOutcomeError", "ProviderObserverError", "ProviderBudgetSettlementError"]
    assert names.index("project_message") < position < names.index("Tool")


@pytest.mark.parametrize("raised", [bx.ProviderOutcomeError, bx.ProviderObserverError,
                                    bx.ProviderBudgetSettlementError])
def test_outcome_error_catches_the_whole_family(raised):
    with pytest.raises(bx.ProviderOutcomeError):
        raise raised("failed")


def test_observer_error_does_not_catch_a_budget_settlement_error():
    with pytest.raises(bx.ProviderBudgetSettlementError):
        try:
            raise bx.ProviderBudgetSettlementError("unsettled")
        except bx.ProviderObserverError:
            pytest.fail("caught by the sibling class")


def test_raised_from_python_they_carry_only_what_the_raiser_gives():
    error = bx.ProviderObserverError("observer failed", 3)
    assert error.args == ("observer failed", 3)
    assert not any(hasattr(error, name) for name in ("outcome", "cause", "error_kind", "dispatch_error"))
    error.outcome = None
    assert error.outcome is None
