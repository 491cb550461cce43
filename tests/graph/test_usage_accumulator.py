"""UsageAccumulator: nullable provider reports merged into one aggregate, kept apart from the
budget figures that final reports charge."""

import gc

import pytest

from brindlax_engine import (
    ProviderBudgetAuthority,
    UsageAccumulator,
    UsageEvidence,
    UsageQuality,
    UsageStage,
)

MAX = 2**64 - 1
REPORTED, DERIVED = UsageEvidence.Reported, UsageEvidence.Derived
COUNTERS = [
    "input_total", "output_total", "total", "provider_reported_total",
    "input_uncached", "cache_read", "cache_write", "reasoning",
]
OVERFLOW = "aggregate counter overflow"


@pytest.fixture
def report(engine_made):
    """A provider report: ints become reported counts, an extra dict of ints reported extra
    counts, conflicts a list of (counter, detail); stage Final and quality Consistent unless given."""

    def make(extra=None, **fields):
        for name in COUNTERS:
            if isinstance(fields.get(name), int):
                fields[name] = engine_made.count(fields[name])
        if extra:
            fields["extra"] = {name: engine_made.count(value) for name, value in extra.items()}
        return engine_made.usage(**fields)

    return make


def summary(usage):
    """Every field of a ProviderUsage as plain values: counters as (value, evidence) or None."""
    fields = {name: getattr(usage, name) for name in COUNTERS}
    out = {name: None if count is None else (count.value, count.evidence) for name, count in fields.items()}
    out["extra"] = {name: (count.value, count.evidence) for name, count in usage.extra.items()}
    out["stage"], out["quality"] = usage.stage, usage.quality
    out["conflicts"] = [(conflict.counter, conflict.detail) for conflict in usage.conflicts]
    return out


EMPTY = {
    **{name: None for name in COUNTERS},
    "extra": {}, "stage": UsageStage.Missing, "quality": UsageQuality.Consistent, "conflicts": [],
}


def test_new_accumulator_is_empty():
    accumulator = UsageAccumulator()
    assert summary(accumulator.snapshot()) == EMPTY
    authority = accumulator.authority_snapshot()
    assert (authority.charged, authority.reserved, authority.provider_effects, authority.has_report) == (0, 0, [], False)
    assert summary(authority.reports) == EMPTY
    assert accumulator.total_tokens_wide == 0


def test_first_report_becomes_the_aggregate_unchanged(report):
    accumulator = UsageAccumulator()
    first = report(input_total=10, cache_read=3, extra={"audio": 2}, stage=UsageStage.Partial,
                   quality=UsageQuality.Inconsistent, conflicts=[("total", "disagrees")])
    accumulator.observe(first)
    assert summary(accumulator.snapshot()) == summary(first)
    assert accumulator.authority_snapshot().has_report is True


# Each case: the reports merged in order, and the fields of the aggregate they must give.
MERGES = {
    "known counters add up as derived": (
        [dict(input_total=10), dict(input_total=5)],
        {"input_total": (15, DERIVED)},
    ),
    "a counter one report left out is unknown for good": (
        [dict(input_total=1, output_total=None), dict(input_total=1, output_total=7), dict(input_total=1, output_total=7)],
        {"input_total": (3, DERIVED), "output_total": None},
    ),
    "a later report without the counter makes it unknown": (
        [dict(reasoning=4), dict(reasoning=None)],
        {"reasoning": None},
    ),
    "an overflowing sum drops the counter and records a conflict before the report's own": (
        [dict(input_total=MAX, output_total=1), dict(input_total=1, output_total=1, conflicts=[("total", "mismatch")])],
        {"input_total": None, "output_total": (2, DERIVED), "quality": UsageQuality.Inconsistent,
         "conflicts": [("input_total", OVERFLOW), ("total", "mismatch")]},
    ),
    "every overflowing counter gets its conflict, in counter order": (
        [dict(cache_write=MAX, total=MAX), dict(cache_write=1, total=1)],
        {"total": None, "cache_write": None, "conflicts": [("total", OVERFLOW), ("cache_write", OVERFLOW)]},
    ),
    "only extra counters every report carried are kept": (
        [dict(extra={"a": 1, "b": 2}), dict(extra={"b": 3, "c": 4})],
        {"extra": {"b": (5, DERIVED)}},
    ),
    "an overflowing extra counter is dropped with a conflict": (
        [dict(extra={"a": MAX, "b": 1}), dict(extra={"a": 1, "b": 1})],
        {"extra": {"b": (2, DERIVED)}, "quality": UsageQuality.Inconsistent, "conflicts": [("a", OVERFLOW)]},
    ),
    "conflicts of every report are kept in order": (
        [dict(conflicts=[("x", "1")]), dict(conflicts=[("y", "2"), ("z", "3")])],
        {"conflicts": [("x", "1"), ("y", "2"), ("z", "3")]},
    ),
    "an inconsistent report makes the aggregate inconsistent": (
        [dict(), dict(quality=UsageQuality.Inconsistent)],
        {"quality": UsageQuality.Inconsistent},
    ),
    "inconsistent never reverts": (
        [dict(quality=UsageQuality.Inconsistent), dict(quality=UsageQuality.Consistent)],
        {"quality": UsageQuality.Inconsistent},
    ),
}


@pytest.mark.parametrize("reports, expected", MERGES.values(), ids=MERGES.keys())
@pytest.mark.parametrize("method", ["add", "observe"])
def test_merging_reports(report, reports, expected, method):
    accumulator = UsageAccumulator()
    for fields in reports:
        getattr(accumulator, method)(report(**fields))
    merged = summary(accumulator.snapshot())
    assert {key: merged[key] for key in expected} == expected


@pytest.mark.parametrize(
    "first, second, merged",
    [
        (UsageStage.Missing, UsageStage.Final, UsageStage.Partial),
        (UsageStage.Final, UsageStage.Final, UsageStage.Final),
        (UsageStage.Partial, UsageStage.Final, UsageStage.Partial),
        (UsageStage.Missing, UsageStage.Missing, UsageStage.Missing),
        (UsageStage.Partial, UsageStage.Partial, UsageStage.Partial),
        (UsageStage.Final, UsageStage.Missing, UsageStage.Partial),
    ],
)
def test_merged_stage(report, first, second, merged):
    accumulator = UsageAccumulator()
    accumulator.observe(report(stage=first))
    accumulator.observe(report(stage=second))
    assert accumulator.snapshot().stage == merged


# Each case: one report given to add() on a new accumulator, and the tokens it charges.
CHARGES = {
    "input plus output": (dict(input_total=100, output_total=50), 150),
    "a total below the sum charges nothing": (dict(input_total=100, output_total=50, total=140), 0),
    "a larger total is charged": (dict(input_total=100, output_total=50, total=200), 200),
    "the largest total is charged": (dict(input_total=100, output_total=50, total=200, provider_reported_total=300), 300),
    "a provider total below the sum charges nothing": (dict(input_total=100, output_total=50, provider_reported_total=149), 0),
    "an inconsistent report charges nothing": (dict(input_total=100, output_total=50, quality=UsageQuality.Inconsistent), 0),
    "a partial report charges nothing": (dict(input_total=100, output_total=50, stage=UsageStage.Partial), 0),
    "a report without output charges nothing": (dict(input_total=100, total=500), 0),
    "a sum that overflows charges nothing": (dict(input_total=MAX, output_total=1), 0),
}


@pytest.mark.parametrize("fields, charged", CHARGES.values(), ids=CHARGES.keys())
def test_add_charges_final_consistent_reports(report, fields, charged):
    accumulator = UsageAccumulator()
    accumulator.add(report(**fields))
    authority = accumulator.authority_snapshot()
    assert authority.charged == charged
    assert authority.has_report is True  # merged even when nothing is charged


def test_a_charge_reads_the_report_alone_not_the_aggregate(report):
    accumulator = UsageAccumulator()
    accumulator.add(report(input_total=5))  # leaves output_total unknown in the aggregate
    accumulator.add(report(input_total=100, output_total=50))
    assert accumulator.snapshot().output_total is None
    assert accumulator.authority_snapshot().charged == 150


def test_observe_merges_but_never_charges(report):
    accumulator = UsageAccumulator()
    accumulator.observe(report(input_total=100, output_total=50))
    assert accumulator.snapshot().input_total.value == 100
    assert accumulator.authority_snapshot().charged == 0
    assert accumulator.total_tokens_wide == 0


def test_charges_add_up_and_saturate(report):
    accumulator = UsageAccumulator()
    accumulator.add(report(input_total=MAX - 20, output_total=10))
    assert accumulator.authority_snapshot().charged == MAX - 10
    accumulator.add(report(input_total=60, output_total=40))
    assert accumulator.authority_snapshot().charged == MAX
    assert accumulator.total_tokens_wide == MAX


def test_total_tokens_wide_is_charged_plus_reserved_saturating(engine_made, report):
    accumulator = engine_made.usage_accumulator(reserved=30)
    accumulator.add(report(input_total=7, output_total=5))
    assert accumulator.total_tokens_wide == 42
    full = engine_made.usage_accumulator(reserved=MAX)
    full.add(report(input_total=1, output_total=1))
    assert full.total_tokens_wide == MAX
    assert (full.authority_snapshot().charged, full.authority_snapshot().reserved) == (2, MAX)


def test_provider_effects_are_listed_in_byte_order(engine_made):
    accumulator = engine_made.usage_accumulator(provider_effects=["b", "a", "B", "a"])
    assert accumulator.authority_snapshot().provider_effects == ["B", "a", "b"]


def test_snapshots_are_detached_copies(report):
    accumulator = UsageAccumulator()
    accumulator.observe(report(input_total=1))
    before, authority = accumulator.snapshot(), accumulator.authority_snapshot()
    accumulator.add(report(input_total=2, output_total=3))
    assert before.input_total.value == 1
    assert (authority.reports.input_total.value, authority.charged) == (1, 0)


def test_authority_reports_is_a_view_that_keeps_the_snapshot_alive(report):
    accumulator = UsageAccumulator()
    accumulator.observe(report(input_total=9))
    reports = accumulator.authority_snapshot().reports
    gc.collect()
    assert reports.input_total.value == 9


def test_budget_authority_is_a_read_only_value_python_cannot_make():
    with pytest.raises(TypeError, match="No constructor defined"):
        ProviderBudgetAuthority()
    authority = UsageAccumulator().authority_snapshot()
    with pytest.raises(AttributeError):
        authority.charged = 5


def test_observation_only_bank_refuses_reports_and_keeps_its_snapshots(engine_made, report):
    accumulator = engine_made.usage_accumulator(observation_only=True)
    for method in (accumulator.add, accumulator.observe):
        with pytest.raises(RuntimeError, match="^Recorded replay bank is observation-only$"):
            method(report(input_total=1, output_total=1))
    assert summary(accumulator.snapshot()) == EMPTY
    assert accumulator.authority_snapshot().has_report is False


@pytest.mark.parametrize("bad", [None, 5, "usage"])
def test_a_report_must_be_a_provider_usage(bad):
    accumulator = UsageAccumulator()
    for method in (accumulator.add, accumulator.observe):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            method(bad)
