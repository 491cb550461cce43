"""Usage, attempt evidence, errors, stop reasons and raw wire events: records only the engine makes.

The `engine_made` fixture (tests/conftest.py) builds them in C++ and hands them out as the classes of
_brindlax, the way a provider call would.
"""

import gc

import pytest

from brindlax_engine import _brindlax as bx

RECORD_CLASSES = [
    bx.UsageCount, bx.UsageConflict, bx.ProviderUsage, bx.ProviderAttemptEvidence, bx.ProviderError,
    bx.ProviderStopReason, bx.ProviderRawWire,
]


@pytest.mark.parametrize("cls", RECORD_CLASSES)
def test_python_cannot_make_the_records(cls):
    with pytest.raises(TypeError, match=f"^brindlax_engine._brindlax.{cls.__name__}: No constructor defined!$"):
        cls()
    assert cls.__doc__ is None


@pytest.mark.parametrize(
    "make, field",
    [
        (lambda made: made.count(1), "value"),
        (lambda made: made.usage(), "total"),
        (lambda made: made.usage(), "extra"),
        (lambda made: made.error(bx.ProviderErrorKind.Transport), "kind"),
        (lambda made: made.error(bx.ProviderErrorKind.Transport), "retry_after_ms"),
        (lambda made: made.stop_reason(bx.ProviderStopKind.EndTurn), "details"),
        (lambda made: made.raw_wire("ping"), "payload"),
    ],
)
def test_records_are_read_only(engine_made, make, field):
    with pytest.raises(AttributeError):
        setattr(make(engine_made), field, None)


def test_absent_count_is_none_and_zero_is_a_count(engine_made):
    usage = engine_made.usage(cache_write=engine_made.count(0))
    assert usage.cache_read is None
    assert (usage.cache_write.value, usage.cache_write.evidence) == (0, bx.UsageEvidence.Reported)


def test_usage_reports_every_counter(engine_made):
    names = ["input_total", "output_total", "total", "provider_reported_total", "input_uncached", "cache_read",
             "cache_write", "reasoning"]
    usage = engine_made.usage(**{name: engine_made.count(i + 1) for i, name in enumerate(names)},
                              stage=bx.UsageStage.Partial, quality=bx.UsageQuality.Inconsistent)
    assert [getattr(usage, name).value for name in names] == [1, 2, 3, 4, 5, 6, 7, 8]
    assert (usage.stage, usage.quality) == (bx.UsageStage.Partial, bx.UsageQuality.Inconsistent)


def test_largest_count_reads_back_exactly(engine_made):
    count = engine_made.count(2**64 - 1, bx.UsageEvidence.Derived)
    assert (count.value, count.evidence) == (18446744073709551615, bx.UsageEvidence.Derived)


def test_extra_is_a_new_dict_in_key_byte_order(engine_made):
    usage = engine_made.usage(extra={"b": engine_made.count(2), "a": engine_made.count(1), "é": engine_made.count(3)})
    first = usage.extra
    assert list(first) == ["a", "b", "é"]
    assert [count.value for count in first.values()] == [1, 2, 3]
    first.clear()
    assert len(usage.extra) == 3


def test_conflicts_are_a_new_list_on_every_read(engine_made):
    usage = engine_made.usage(conflicts=[("total", "sum of parts is 12"), ("cache_read", "negative")])
    first, second = usage.conflicts, usage.conflicts
    assert first is not second
    assert [(c.counter, c.detail) for c in first] == [("total", "sum of parts is 12"), ("cache_read", "negative")]
    first.append(first[0])
    assert len(second) == 2 and len(usage.conflicts) == 2


def test_a_count_view_keeps_its_usage_alive(engine_made):
    usage = engine_made.usage(total=engine_made.count(42))
    total = usage.total
    del usage
    gc.collect()
    assert total.value == 42


def test_error_reports_its_classification_and_attempt(engine_made):
    attempt = engine_made.attempt(request_may_have_left=True, request_body_bytes=2048, response_head_seen=True,
                                  transport_internal_resends=1, attempts=3, prior_usage_unknown=True)
    error = engine_made.error(bx.ProviderErrorKind.RateLimited, safe_message="rate limited", http_status=429,
                              retry_class=bx.ProviderRetryClass.Transient,
                              retry_safety=bx.ProviderRetrySafety.RejectedBeforeOutput,
                              vendor_code="rate_limit_exceeded", retry_after_ms=1500, attempt=attempt)
    assert (error.kind, error.safe_message, error.http_status, error.vendor_code, error.retry_after_ms) == (
        bx.ProviderErrorKind.RateLimited, "rate limited", 429, "rate_limit_exceeded", 1500)
    assert (error.retry_class, error.retry_safety) == (bx.ProviderRetryClass.Transient,
                                                       bx.ProviderRetrySafety.RejectedBeforeOutput)
    seen = error.attempt
    assert (seen.request_may_have_left, seen.request_body_bytes, seen.response_head_seen,
            seen.transport_internal_resends, seen.attempts, seen.prior_usage_unknown) == (True, 2048, True, 1, 3, True)


@pytest.mark.parametrize("hint, expected", [(None, None), (0, 0), (2**63 - 1, 2**63 - 1)])
def test_retry_hint_is_none_only_when_absent(engine_made, hint, expected):
    assert engine_made.error(bx.ProviderErrorKind.Overloaded, retry_after_ms=hint).retry_after_ms == expected


def test_negative_http_status_reads_back_negative(engine_made):
    assert engine_made.error(bx.ProviderErrorKind.Transport, http_status=-1).http_status == -1


def test_string_field_that_is_not_utf8_raises_when_read(engine_made):
    error = engine_made.error(bx.ProviderErrorKind.ProtocolCorrupt, safe_message=b"bad \xff", vendor_code="v1")
    with pytest.raises(UnicodeDecodeError):
        error.safe_message
    assert error.vendor_code == "v1"


def test_stop_reason_without_sequence_or_details(engine_made):
    stop = engine_made.stop_reason(bx.ProviderStopKind.MaxTokens, raw="length")
    assert (stop.kind, stop.raw, stop.sequence, stop.details) == (bx.ProviderStopKind.MaxTokens, "length", None, None)


def test_stop_reason_details_are_a_new_value_on_every_read(engine_made):
    stop = engine_made.stop_reason(bx.ProviderStopKind.StopSequence, raw="stop_sequence", sequence="\n\n",
                                   details='{"matched": "\\n\\n", "index": 2}')
    assert stop.sequence == "\n\n"
    details = stop.details
    assert details == {"matched": "\n\n", "index": 2}
    details["index"] = 99
    assert stop.details["index"] == 2


def test_raw_wire_event(engine_made):
    event = engine_made.raw_wire("response.completed", payload='{"type": "response.completed", "seq": [1, 2]}')
    assert (event.type, event.payload) == ("response.completed", {"type": "response.completed", "seq": [1, 2]})
    assert engine_made.raw_wire("ping").payload is None
