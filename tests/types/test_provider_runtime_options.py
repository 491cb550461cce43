import gc
import threading

import pytest

from brindlax_engine import _brindlax as b

U32 = 2**32 - 1
U64 = 2**64 - 1
I64 = 2**63 - 1
SECRET = "sk-live-do-not-print-0123"


# --- fresh values -------------------------------------------------------------------------


def test_runtime_options_start_from_the_builtin_policy_and_the_given_fields():
    options = b.ProviderRuntimeOptions()
    assert (options.api_key, options.ca_file, options.default_timeout_ms, options.workers) == ("", "", 30000, 2)
    assert options.http_version == b.ProviderHttpVersion.Auto
    assert options.slow_callback_threshold_ms >= 0 and options.retry_tokens_per_second >= 0
    assert isinstance(options.policy, b.ProviderRuntimePolicy)

    custom = b.ProviderRuntimeOptions(api_key="k", default_timeout_ms=-1, ca_file=b"/etc/ca.pem", workers=0)
    assert (custom.api_key, custom.default_timeout_ms, custom.ca_file, custom.workers) == ("k", -1, "/etc/ca.pem", 0)


@pytest.mark.parametrize(
    ("record", "expected"),
    [
        (b.ProviderTransportOptions, {"io_threads": 2, "max_host_connections": 0, "max_head_bytes": 65536,
                                      "resolver_threads": 2, "dns_ttl_seconds": 60, "resolve": None}),
        (b.ProviderSseLimits, {"max_line_bytes": 1 << 20, "max_event_bytes": 1 << 20, "max_total_bytes": 1 << 24}),
        (b.ProviderSemanticLimits, {"max_parts": 1024, "max_content_bytes": 1 << 24, "max_tool_bytes": 1 << 20,
                                    "max_json_depth": 64}),
        (b.ProviderRuntimeLimits, {"max_operations": 256, "queued_body_chunks": 16, "queued_body_bytes": 262144,
                                   "max_response_bytes": 1 << 24, "max_error_bytes": 65536}),
    ],
)
def test_records_start_with_their_defaults(record, expected):
    fresh = record()
    assert {name: getattr(fresh, name) for name in expected} == expected


def test_runtime_limits_nest_fresh_semantic_and_stream_limits():
    limits = b.ProviderRuntimeLimits()
    assert (limits.semantic.max_parts, limits.semantic.max_json_depth) == (1024, 64)
    assert (limits.sse.max_line_bytes, limits.sse.max_total_bytes) == (1 << 20, 1 << 24)


def test_options_derive_transport_and_limits_from_the_policy():
    options = b.ProviderRuntimeOptions()
    assert options.transport.io_threads == 2 and options.transport.resolve is None
    assert options.limits.max_operations == 256


# --- integer members ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "field", "largest"),
    [
        (b.ProviderTransportOptions, "io_threads", U32),
        (b.ProviderTransportOptions, "resolver_threads", U32),
        (b.ProviderTransportOptions, "max_head_bytes", U64),
        (b.ProviderSseLimits, "max_event_bytes", U64),
        (b.ProviderSemanticLimits, "max_parts", U64),
        (b.ProviderRuntimeLimits, "queued_body_bytes", U64),
        (b.ProviderRuntimeOptions, "workers", U64),
        (b.ProviderRuntimeOptions, "retry_tokens", U64),
    ],
)
def test_unsigned_members_take_their_whole_range_and_nothing_else(make, field, largest):
    record = make()
    setattr(record, field, largest)
    assert getattr(record, field) == largest
    setattr(record, field, True)
    assert getattr(record, field) == 1
    for refused in (largest + 1, -1, 2.0, "3", None):
        with pytest.raises(TypeError):
            setattr(record, field, refused)
    assert getattr(record, field) == 1


@pytest.mark.parametrize(
    ("make", "field"),
    [
        (b.ProviderTransportOptions, "max_host_connections"),
        (b.ProviderTransportOptions, "dns_ttl_seconds"),
        (b.ProviderRuntimeOptions, "default_timeout_ms"),
        (b.ProviderRuntimeOptions, "slow_callback_threshold_ms"),
    ],
)
def test_signed_members_and_durations_take_the_signed_64_bit_range(make, field):
    record = make()
    for value in (-(I64 + 1), -5, 0, I64):
        setattr(record, field, value)
        assert getattr(record, field) == value
    for refused in (I64 + 1, 1.5, "10"):
        with pytest.raises(TypeError):
            setattr(record, field, refused)


def test_retry_rate_takes_floats_and_ints():
    options = b.ProviderRuntimeOptions()
    options.retry_tokens_per_second = 2
    assert options.retry_tokens_per_second == 2.0
    options.retry_tokens_per_second = 0.25
    assert options.retry_tokens_per_second == 0.25
    with pytest.raises(TypeError):
        options.retry_tokens_per_second = "fast"


# --- strings and the API key --------------------------------------------------------------


def test_string_members_take_text_or_bytes_and_read_strict_utf8():
    options = b.ProviderRuntimeOptions()
    options.ca_file = bytearray(b"/etc/ssl/ca.pem")
    assert options.ca_file == "/etc/ssl/ca.pem"
    options.ca_file = b"/tmp/\xff.pem"
    with pytest.raises(UnicodeDecodeError):
        options.ca_file
    with pytest.raises(TypeError):
        options.ca_file = None


def test_api_key_never_appears_in_a_repr_or_an_error():
    options = b.ProviderRuntimeOptions(api_key=SECRET)
    assert options.api_key == SECRET
    assert SECRET not in repr(options)
    with pytest.raises(TypeError) as mismatched:
        b.ProviderRuntimeOptions(SECRET, "30000")
    with pytest.raises(TypeError) as too_many:
        b.ProviderRuntimeOptions(SECRET, 1, "", 2, 3)
    with pytest.raises(TypeError) as negative_workers:
        b.ProviderRuntimeOptions(api_key=SECRET, workers=-1)
    for caught in (mismatched, too_many, negative_workers):
        assert SECRET not in str(caught.value) and SECRET not in repr(caught.value)
        assert "incompatible constructor arguments" in str(caught.value)


def test_an_undecodable_api_key_is_not_carried_by_its_decode_error():
    options = b.ProviderRuntimeOptions()
    options.api_key = SECRET.encode() + b"\xff"
    with pytest.raises(UnicodeDecodeError) as caught:
        options.api_key
    error = caught.value
    assert (error.start, error.end, error.reason) == (len(SECRET), len(SECRET) + 1, "invalid start byte")
    assert SECRET.encode() not in error.object and SECRET not in repr(error)


# --- nested records are views; setters copy -----------------------------------------------


def test_nested_records_read_as_views_of_their_owner():
    options = b.ProviderRuntimeOptions()
    options.limits.semantic.max_parts = 8
    options.transport.io_threads = 7
    assert (options.limits.semantic.max_parts, options.transport.io_threads) == (8, 7)

    options.limits.max_operations = 1
    view = options.limits
    options.limits = b.ProviderRuntimeLimits()
    assert view.max_operations == 256


def test_views_keep_their_owner_alive():
    view = b.ProviderRuntimeOptions().limits.sse
    gc.collect()
    view.max_line_bytes = 5
    assert view.max_line_bytes == 5


def test_setters_copy_the_whole_record_in():
    options = b.ProviderRuntimeOptions()
    limits = b.ProviderRuntimeLimits()
    limits.max_error_bytes = 10
    options.limits = limits
    limits.max_error_bytes = 20
    assert options.limits.max_error_bytes == 10

    sse = b.ProviderSseLimits()
    sse.max_total_bytes = 99
    options.limits.sse = sse
    assert options.limits.sse.max_total_bytes == 99


@pytest.mark.parametrize(
    ("owner", "field"),
    [
        (b.ProviderRuntimeOptions, "limits"),
        (b.ProviderRuntimeOptions, "transport"),
        (b.ProviderRuntimeOptions, "http_version"),
        (b.ProviderRuntimeOptions, "policy"),
        (b.ProviderRuntimeLimits, "semantic"),
        (b.ProviderRuntimeLimits, "sse"),
    ],
)
def test_record_members_refuse_none(owner, field):
    with pytest.raises(TypeError):
        setattr(owner(), field, None)


# --- HTTP version -------------------------------------------------------------------------


def test_http_version_is_a_scoped_enum_of_eight_bits():
    assert [int(member) for member in (b.ProviderHttpVersion.Auto, b.ProviderHttpVersion.Http1_1,
                                       b.ProviderHttpVersion.Http2PriorKnowledge,
                                       b.ProviderHttpVersion.Http3Preferred, b.ProviderHttpVersion.Http3Only)] \
        == [0, 1, 2, 3, 4]
    assert b.ProviderHttpVersion(3) == b.ProviderHttpVersion.Http3Preferred
    assert b.ProviderHttpVersion.Http1_1 != 1
    assert not hasattr(b, "Http1_1")
    for refused in (256, -1):
        with pytest.raises(TypeError):
            b.ProviderHttpVersion(refused)


def test_http_version_member_is_a_view_and_takes_members_only():
    options = b.ProviderRuntimeOptions()
    view = options.http_version
    options.http_version = b.ProviderHttpVersion.Http3Only
    assert view == b.ProviderHttpVersion.Http3Only
    with pytest.raises(TypeError):
        options.http_version = 3


# --- runtime policy -----------------------------------------------------------------------


def test_policy_is_shared_and_replacing_it_keeps_the_other_fields():
    loaded = b.load_provider_runtime_policy('{"version":1,"workers":9,"default_timeout_ms":5}', '{"version":1}')
    options = b.ProviderRuntimeOptions(api_key="k", workers=3)
    first, second = options.policy, options.policy
    assert first is not second

    options.policy = loaded
    assert (options.api_key, options.workers, options.default_timeout_ms) == ("k", 3, 30000)
    assert isinstance(options.policy, b.ProviderRuntimePolicy)
    del loaded
    gc.collect()
    assert isinstance(options.policy, b.ProviderRuntimePolicy)


# --- host-name resolver -------------------------------------------------------------------


def test_python_resolver_is_stored_and_read_back_as_a_new_callable():
    transport = b.ProviderTransportOptions()
    calls = []

    def resolve(host):
        calls.append(host)
        return ["127.0.0.1", b"::1"]

    transport.resolve = resolve
    read = transport.resolve
    assert read is not resolve and callable(read)
    assert read("api.example.com") == ["127.0.0.1", "::1"]
    assert calls == ["api.example.com"]

    transport.resolve = None
    assert transport.resolve is None
    assert read("again.example.com") == ["127.0.0.1", "::1"]


def test_non_callable_resolver_is_refused_and_the_old_one_kept():
    transport = b.ProviderTransportOptions()
    transport.resolve = lambda host: [host]
    with pytest.raises(TypeError):
        transport.resolve = "8.8.8.8"
    assert transport.resolve("h") == ["h"]


def test_resolver_travels_with_copies_and_outlives_its_options():
    transport = b.ProviderTransportOptions()
    transport.resolve = lambda host: [host.upper()]
    options = b.ProviderRuntimeOptions()
    options.transport = transport
    del transport
    read = options.transport.resolve
    del options
    gc.collect()
    assert read("h") == ["H"]


def test_resolver_may_be_called_from_any_thread():
    transport = b.ProviderTransportOptions()
    transport.resolve = lambda host: [threading.current_thread().name]
    read = transport.resolve
    results = []
    workers = [threading.Thread(target=lambda: results.append(read("h")), name=f"r{i}") for i in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert sorted(results) == [["r0"], ["r1"], ["r2"], ["r3"]]


@pytest.mark.parametrize("result", ["10.0.0.1", [1], None])
def test_resolver_results_that_are_not_string_lists_fail_each_call(result):
    transport = b.ProviderTransportOptions()
    transport.resolve = lambda host: result
    with pytest.raises(RuntimeError):
        transport.resolve("h")


def test_resolver_errors_come_back_as_themselves():
    class NoSuchHost(Exception):
        pass

    def resolve(host):
        raise NoSuchHost(host)

    transport = b.ProviderTransportOptions()
    transport.resolve = resolve
    with pytest.raises(NoSuchHost, match="^h$"):
        transport.resolve("h")


def test_a_resolver_read_back_can_be_given_to_another_record():
    first = b.ProviderTransportOptions()
    first.resolve = lambda host: [host]
    second = b.ProviderTransportOptions()
    second.resolve = first.resolve
    assert second.resolve("h") == ["h"]
