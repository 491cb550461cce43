"""RetryPolicy, RunMetadata and RunConfig: built, filled and read back, with the conversions each
field accepts and refuses."""

import pytest

from brindlax_engine import (
    CacheScope,
    CancelToken,
    ProviderLoopHistory,
    ProviderMessage,
    ProviderOutcomes,
    ProviderRole,
    RetryPolicy,
    RunConfig,
    RunMetadata,
    StreamMode,
    Text,
    UsageAccumulator,
)

INT32_MAX = 2**31 - 1


class Index:
    """Not an int, but turns into one through __index__."""

    def __index__(self):
        return 7


def test_retry_policy_defaults():
    policy = RetryPolicy()
    assert (policy.max_retries, policy.initial_delay_ms, policy.backoff_multiplier, policy.max_delay_ms,
            policy.jitter_pct) == (0, 100, 2.0, 5000, 0.0)
    assert RetryPolicy.__doc__.startswith("Runtime retry policy. It can be installed after compile")


def test_cache_scope_members():
    assert [(m.name, m.value) for m in CacheScope.__members__.values()] == [("Execution", 0), ("Reusable", 1)]
    assert CacheScope.Reusable != 1 and CacheScope(1) == CacheScope.Reusable


def test_run_metadata_defaults():
    metadata = RunMetadata()
    assert metadata.has_deadline is False
    assert (metadata.trace_id, metadata.run_id, metadata.owner_scope) == ("", "", "")
    assert metadata.budget_cancel_token is None
    assert RunMetadata.__doc__ == (
        "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic deadline when assigned."
    )


def test_run_config_defaults():
    config = RunConfig()
    assert (config.thread_id, config.input, config.max_steps, config.stream_mode, config.resume_if_exists,
            config.model_token_budget, config.request_id) == ("", {}, 50, StreamMode.ALL, False, 0, "")
    for shared in ("provider_messages", "provider_outcomes", "provider_loop_history", "on_provider_event", "usage",
                   "cancel_token"):
        assert getattr(config, shared) is None, shared


def test_run_config_constructor_takes_five_fields_by_position_or_keyword():
    config = RunConfig("t1", {"x": 1}, 3, StreamMode.EVENTS | StreamMode.TOKENS, True)
    assert (config.thread_id, config.input, config.max_steps, config.resume_if_exists) == ("t1", {"x": 1}, 3, True)
    assert int(config.stream_mode) == 3
    assert RunConfig(input=None).input is None
    assert RunConfig(max_steps=7, thread_id="t").max_steps == 7
    assert RunConfig(request_id="r-1").request_id == "r-1"


@pytest.mark.parametrize(
    "arguments",
    [dict(stream_mode=None), dict(stream_mode=1), dict(max_steps=1.5), dict(thread_id=None), dict(max_steps=2**31)],
)
def test_run_config_constructor_refuses_wrong_kinds(arguments):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        RunConfig(**arguments)


# Assignments that are stored: (class, property, assigned value, value read back).
ACCEPTED = [
    (RetryPolicy, "max_retries", -1, -1),
    (RetryPolicy, "max_retries", INT32_MAX, INT32_MAX),
    (RetryPolicy, "initial_delay_ms", True, 1),
    (RetryPolicy, "max_delay_ms", Index(), 7),
    (RetryPolicy, "backoff_multiplier", 0.1, 0.10000000149011612),
    (RetryPolicy, "jitter_pct", 5, 5.0),
    (RunMetadata, "trace_id", "trace-1", "trace-1"),
    (RunMetadata, "run_id", b"run-1", "run-1"),
    (RunMetadata, "owner_scope", bytearray(b"scope"), "scope"),
    (RunConfig, "thread_id", "t\u00e9", "t\u00e9"),
    (RunConfig, "input", None, None),
    (RunConfig, "input", {"x": [1, 2.5, None]}, {"x": [1, 2.5, None]}),
    (RunConfig, "max_steps", -2**31, -2**31),
    (RunConfig, "model_token_budget", 2**64 - 1, 2**64 - 1),
    (RunConfig, "resume_if_exists", None, False),
    (RunConfig, "request_id", b"r-1", "r-1"),
    (RunConfig, "resume_if_exists", 1, True),
    (RunConfig, "provider_messages", [], []),
    (RunConfig, "provider_messages", None, None),
    (RunConfig, "stream_mode", StreamMode.VALUES, StreamMode.VALUES),
]


@pytest.mark.parametrize("cls, name, value, read_back", ACCEPTED)
def test_accepted_assignments(cls, name, value, read_back):
    record = cls()
    setattr(record, name, value)
    assert getattr(record, name) == read_back
    assert type(getattr(record, name)) is type(read_back)


# Assignments that are refused with TypeError, leaving the field as it was.
REFUSED = [
    (RetryPolicy, "max_retries", 2**31),
    (RetryPolicy, "max_retries", 1.0),
    (RetryPolicy, "initial_delay_ms", None),
    (RetryPolicy, "backoff_multiplier", "2"),
    (RetryPolicy, "jitter_pct", None),
    (RunMetadata, "trace_id", None),
    (RunMetadata, "run_id", 5),
    (RunMetadata, "budget_cancel_token", UsageAccumulator()),
    (RunConfig, "thread_id", None),
    (RunConfig, "max_steps", None),
    (RunConfig, "max_steps", 2.0),
    (RunConfig, "model_token_budget", -1),
    (RunConfig, "model_token_budget", 2**64),
    (RunConfig, "model_token_budget", None),
    (RunConfig, "stream_mode", None),
    (RunConfig, "stream_mode", 4),
    (RunConfig, "resume_if_exists", "yes"),
    (RunConfig, "request_id", None),
    (RunConfig, "resume_if_exists", []),
    (RunConfig, "provider_messages", "hello"),
    (RunConfig, "provider_messages", b"hello"),
    (RunConfig, "provider_messages", [ProviderMessage(), "not a message"]),
    (RunConfig, "provider_messages", 5),
    (RunConfig, "usage", ProviderOutcomes()),
    (RunConfig, "provider_outcomes", ProviderLoopHistory()),
    (RunConfig, "provider_loop_history", UsageAccumulator()),
    (RunConfig, "cancel_token", "token"),
]


@pytest.mark.parametrize("cls, name, value", REFUSED)
def test_refused_assignments_leave_the_field(cls, name, value):
    record = cls()
    before = getattr(record, name)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(record, name, value)
    assert getattr(record, name) == before


def test_string_fields_holding_bytes_that_are_not_utf8_raise_when_read():
    config, metadata = RunConfig(), RunMetadata()
    config.thread_id = b"\xff"
    metadata.trace_id = b"\xfe"
    with pytest.raises(UnicodeDecodeError):
        config.thread_id
    with pytest.raises(UnicodeDecodeError):
        metadata.trace_id


def test_input_reads_are_detached_from_the_record():
    config = RunConfig(input={"x": 1})
    read = config.input
    read["y"] = 2
    assert config.input == {"x": 1}
    assert config.input is not config.input


def test_an_input_whose_conversion_raises_leaves_the_previous_value():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    config = RunConfig(input={"x": 1})
    with pytest.raises(RuntimeError, match="no text"):
        config.input = {"bad": Unprintable()}
    assert config.input == {"x": 1}
    with pytest.raises(RuntimeError, match="no text"):
        RunConfig(input=Unprintable())


def test_provider_messages_are_copied_in_and_out():
    message = ProviderMessage(ProviderRole.User, [Text("hi")], "m1")
    config = RunConfig()
    config.provider_messages = (message,)
    message.id = "changed after assignment"
    first, second = config.provider_messages, config.provider_messages
    assert first is not second and first[0] is not second[0]
    first[0].id = "changed after reading"
    first.append(ProviderMessage())
    assert [m.id for m in config.provider_messages] == ["m1"]
    assert config.provider_messages[0].parts[0].value == "hi"


def test_stream_mode_reads_do_not_follow_later_assignments():
    config = RunConfig()
    read = config.stream_mode
    config.stream_mode = StreamMode.DEBUG
    assert read == StreamMode.ALL


@pytest.mark.parametrize(
    "name, make",
    [
        ("usage", UsageAccumulator),
        ("provider_outcomes", ProviderOutcomes),
        ("provider_loop_history", ProviderLoopHistory),
        ("cancel_token", CancelToken),
    ],
)
def test_shared_fields_read_back_the_assigned_object(name, make):
    config = RunConfig()
    shared = make()
    setattr(config, name, shared)
    assert getattr(config, name) is shared
    setattr(config, name, None)
    assert getattr(config, name) is None


def test_shared_fields_keep_the_engine_object_alive_without_its_python_object():
    config = RunConfig()
    config.usage = UsageAccumulator()
    usage = config.usage
    assert isinstance(usage, UsageAccumulator)
    assert usage.total_tokens_wide == 0


def test_on_provider_event_returns_the_assigned_callable():
    config = RunConfig()

    def observer(event):
        pass

    config.on_provider_event = observer
    assert config.on_provider_event is observer
    with pytest.raises(TypeError) as refused:
        config.on_provider_event = 5
    assert str(refused.value) == "Object of type 'int' is not an instance of 'function'"
    assert config.on_provider_event is observer
    config.on_provider_event = None
    assert config.on_provider_event is None


def test_property_docstrings():
    assert RunConfig.provider_messages.__doc__.startswith(
        "Detached full typed history snapshot; assign to replace the messages channel only."
    )
    assert RunConfig.model_token_budget.__doc__.startswith(
        "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it."
    )
    assert "Leave None and the engine makes one per run; supply your own to total tokens across several runs" in (
        RunConfig.usage.__doc__
    )
    assert RunConfig.cancel_token.__doc__.startswith("Optional cooperative cancellation handle.")
    assert RunConfig.resume_if_exists.__doc__.startswith("Opt-in: when True and a checkpoint store is configured")


class TestRunMetadataDeadline:
    @pytest.mark.parametrize("build", [lambda: RunMetadata(0), lambda: RunMetadata(timeout_ms=0),
                                       lambda: RunMetadata(True), lambda: RunMetadata(5000, "trace")])
    def test_a_timeout_sets_a_deadline(self, build):
        assert build().has_deadline is True

    @pytest.mark.parametrize(
        "timeout, error, text",
        [
            (-1, OverflowError, None),
            (2**64, OverflowError, None),
            (2**63, ValueError, "^timeout_ms exceeds the remaining steady-clock range$"),
            (1.5, TypeError, None),
            ("5", TypeError, None),
        ],
    )
    def test_refused_timeouts_create_nothing(self, timeout, error, text):
        with pytest.raises(error, match=text):
            RunMetadata(timeout)

    def test_set_timeout_ms_sets_and_replaces_the_deadline(self):
        metadata = RunMetadata()
        assert metadata.set_timeout_ms(5000) is None
        assert metadata.has_deadline is True
        metadata.set_timeout_ms(0)
        assert metadata.has_deadline is True

    @pytest.mark.parametrize("start", [None, 1000])
    def test_a_failed_set_timeout_ms_keeps_the_previous_state(self, start):
        metadata = RunMetadata(start)
        for bad in (None, -1, 2**63, 1.5):
            with pytest.raises((TypeError, OverflowError, ValueError)):
                metadata.set_timeout_ms(bad)
            assert metadata.has_deadline is (start is not None)

    def test_set_timeout_ms_takes_no_keyword(self):
        with pytest.raises(TypeError):
            RunMetadata().set_timeout_ms(timeout_ms=5)

    def test_clear_deadline(self):
        metadata = RunMetadata(100)
        metadata.clear_deadline()
        assert metadata.has_deadline is False
        metadata.clear_deadline()
        assert metadata.has_deadline is False


def test_run_metadata_shares_its_budget_token():
    token = CancelToken()
    metadata = RunMetadata(None, "trace", "run", "scope", token)
    assert (metadata.trace_id, metadata.run_id, metadata.owner_scope) == ("trace", "run", "scope")
    assert metadata.budget_cancel_token is token
    metadata.budget_cancel_token = None
    assert metadata.budget_cancel_token is None
    metadata.budget_cancel_token = token
    assert metadata.budget_cancel_token is token


def test_records_reject_new_attributes():
    for record in (RetryPolicy(), RunMetadata(), RunConfig()):
        with pytest.raises(AttributeError):
            record.unknown = 1
