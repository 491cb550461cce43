"""Observer limits and the provider retry policy: plain records a provider request carries."""

import operator

import pytest

from brindlax_engine import _brindlax as bx

U32 = 2**32 - 1
U64 = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


class Seven:
    """Not an int, but has an integer conversion."""

    def __index__(self):
        return 7


def members(record, names):
    return {name: getattr(record, name) for name in names}


RETRY_DEFAULTS = {"enabled": False, "allow_duplicate_billing_risk": False, "max_attempts": 3,
                  "base_delay_ms": 100, "max_delay_ms": 5000}


def test_fresh_records_hold_their_defaults():
    assert members(bx.ProviderObserverLimits(), ["max_events", "max_bytes"]) == {"max_events": None,
                                                                                "max_bytes": None}
    assert members(bx.ProviderRetryPolicy(), RETRY_DEFAULTS) == RETRY_DEFAULTS


def test_members_are_registered_in_order():
    for record, names in [(bx.ProviderObserverLimits, ["max_events", "max_bytes"]),
                          (bx.ProviderRetryPolicy, list(RETRY_DEFAULTS))]:
        assert [name for name, member in vars(record).items() if isinstance(member, property)] == names


@pytest.mark.parametrize(
    ("record", "name", "accepted", "refused"),
    [
        (bx.ProviderObserverLimits, "max_events", [0, U64, True, Seven()], [-1, 2**64, 1.5, "3"]),
        (bx.ProviderObserverLimits, "max_bytes", [0, U64, Seven()], [-1, 2**64, 0.0, b"1"]),
        (bx.ProviderRetryPolicy, "max_attempts", [0, U32, True, Seven()], [-1, 2**32, 2.0, "3", None]),
        # delays are stored as given: negative, or a base above the maximum, is the engine's to judge
        (bx.ProviderRetryPolicy, "base_delay_ms", [-5, I64_MIN, I64_MAX, 10_000], [I64_MAX + 1, 1.0, "100", None]),
        (bx.ProviderRetryPolicy, "max_delay_ms", [0, -1, I64_MAX], [I64_MIN - 1, 5000.0, None]),
    ],
)
def test_integer_members_take_their_range_and_refuse_the_rest(record, name, accepted, refused):
    value = record()
    for given in accepted:
        setattr(value, name, given)
        assert getattr(value, name) == operator.index(given)
    for given in refused:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(value, name, given)
        assert getattr(value, name) == operator.index(accepted[-1])


@pytest.mark.parametrize("name", ["max_events", "max_bytes"])
def test_a_zero_limit_is_not_an_absent_one_and_none_empties_it(name):
    limits = bx.ProviderObserverLimits()
    setattr(limits, name, 0)
    assert getattr(limits, name) == 0
    setattr(limits, name, None)
    assert getattr(limits, name) is None


@pytest.mark.parametrize("name", ["enabled", "allow_duplicate_billing_risk"])
@pytest.mark.parametrize(("given", "stored"), [(True, True), (False, False), (None, False), (2, True), (0.0, False)])
def test_flags_take_truth_values_of_numbers_and_none(name, given, stored):
    policy = bx.ProviderRetryPolicy()
    setattr(policy, name, not stored)
    setattr(policy, name, given)
    assert getattr(policy, name) is stored


@pytest.mark.parametrize("name", ["enabled", "allow_duplicate_billing_risk"])
def test_flags_refuse_strings_and_lists(name):
    policy = bx.ProviderRetryPolicy()
    setattr(policy, name, True)
    for refused in ("yes", "", [1]):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(policy, name, refused)
    assert getattr(policy, name) is True


def test_each_record_owns_its_values():
    first, second = bx.ProviderRetryPolicy(), bx.ProviderRetryPolicy()
    first.max_attempts = 9
    assert second.max_attempts == 3


@pytest.mark.parametrize("record", [bx.ProviderObserverLimits, bx.ProviderRetryPolicy])
def test_records_refuse_unknown_attributes(record):
    with pytest.raises(AttributeError):
        record().max_retries = 5
