"""Completions, failures and ProviderOutcome: how a provider call ended, as Python reads it.

The `engine_made` fixture (tests/conftest.py) builds the engine's records and shared outcomes in C++,
the way a provider call would.
"""

import gc

import pytest

from brindlax_engine import _brindlax as bx


def text_message(*texts, role=bx.ProviderRole.Assistant):
    return bx.ProviderMessage(role, [bx.Text(text) for text in texts])


def texts_of(messages):
    return [[part.value for part in message.parts] for message in messages]


@pytest.fixture
def completed(engine_made):
    """A completed call: two messages, a stop reason, usage, attempt evidence and raw events."""
    made = engine_made
    return made.completion(
        messages=[text_message("Hello", ", "), text_message("world", role=bx.ProviderRole.User)],
        stop=made.stop_reason(bx.ProviderStopKind.EndTurn, raw="stop"),
        usage=made.usage(input_total=made.count(12), output_total=made.count(3), total=made.count(15)),
        wire_envelope='{"id": "resp_1", "model": "m"}',
        attempt=made.attempt(attempts=1, response_head_seen=True),
        raw_events=[made.raw_wire("response.created"), made.raw_wire("response.completed", payload='{"n": 1}')],
    )


@pytest.fixture
def failed(engine_made):
    """A failed call whose partial completion holds one message and some usage."""
    made = engine_made
    partial = made.partial_completion(messages=[text_message("Hel")], usage=made.usage(output_total=made.count(1)),
                                      raw_events=[made.raw_wire("response.created")])
    return made.failure(made.error(bx.ProviderErrorKind.Transport, safe_message="connection reset"), partial=partial)


@pytest.mark.parametrize("cls", [bx.ProviderCompletion, bx.ProviderPartialCompletion, bx.ProviderFailure,
                                 bx.ProviderOutcome])
def test_python_cannot_make_the_records(cls):
    with pytest.raises(TypeError, match=f"^brindlax_engine._brindlax.{cls.__name__}: No constructor defined!$"):
        cls()
    assert cls.__doc__ is None


def test_completion_reports_the_whole_call(completed):
    assert texts_of(completed.messages) == [["Hello", ", "], ["world"]]
    assert (completed.stop.kind, completed.stop.raw) == (bx.ProviderStopKind.EndTurn, "stop")
    assert (completed.usage.input_total.value, completed.usage.total.value) == (12, 15)
    assert (completed.attempt.attempts, completed.attempt.response_head_seen) == (1, True)
    assert [(event.type, event.payload) for event in completed.raw_events] == [
        ("response.created", None), ("response.completed", {"n": 1})]
    assert completed.wire_envelope == {"id": "resp_1", "model": "m"}


def test_lists_and_documents_are_new_on_every_read(completed):
    messages = completed.messages
    messages[0].parts = [bx.Text("changed")]
    messages.clear()
    assert texts_of(completed.messages)[0] == ["Hello", ", "]
    assert completed.raw_events is not completed.raw_events
    envelope = completed.wire_envelope
    envelope["id"] = "other"
    assert completed.wire_envelope["id"] == "resp_1"


def test_partial_completion_of_a_failure(failed):
    assert (failed.error.kind, failed.error.safe_message) == (bx.ProviderErrorKind.Transport, "connection reset")
    partial = failed.partial
    assert texts_of(partial.messages) == [["Hel"]]
    assert partial.usage.output_total.value == 1
    assert [event.type for event in partial.raw_events] == ["response.created"]
    assert partial.stop is None and partial.wire_envelope is None


def test_partial_completion_with_a_stop_reason(engine_made):
    partial = engine_made.partial_completion(stop=engine_made.stop_reason(bx.ProviderStopKind.ContentFilter))
    assert partial.stop.kind == bx.ProviderStopKind.ContentFilter


def test_outcome_of_a_completion(engine_made, completed):
    outcome = engine_made.outcome(completed)
    assert outcome.failure is None
    assert isinstance(outcome.completion, bx.ProviderCompletion)
    assert texts_of(outcome.messages) == texts_of(completed.messages)
    assert outcome.messages[0] is not outcome.messages[0]
    assert outcome.usage.total.value == 15
    assert outcome.text == "Hello, world"


@pytest.mark.parametrize("made", ["completed", "failed"])
def test_changing_what_an_outcome_gave_leaves_the_shared_outcome_alone(engine_made, made, request):
    outcome = engine_made.outcome(request.getfixturevalue(made))
    before = texts_of(outcome.messages)
    message = outcome.messages[0]
    message.parts = [bx.Text("changed")]
    message.id, message.role = "other", bx.ProviderRole.System
    again = outcome.messages[0]
    assert (texts_of([again]), again.id, again.role) == (before[:1], "", bx.ProviderRole.Assistant)
    assert outcome.text == "".join(sum(before, []))


def test_outcome_of_a_failure_reads_its_partial_completion(engine_made, failed):
    outcome = engine_made.outcome(failed)
    assert outcome.completion is None
    assert outcome.failure.error.safe_message == "connection reset"
    assert texts_of(outcome.messages) == [["Hel"]]
    assert (outcome.usage.output_total.value, outcome.text) == (1, "Hel")


def test_failure_without_partial_output(engine_made):
    outcome = engine_made.outcome(engine_made.failure(engine_made.error(bx.ProviderErrorKind.Cancelled)))
    assert (outcome.completion, outcome.messages, outcome.text) == (None, [], "")
    assert outcome.usage.total is None and outcome.usage.stage == bx.UsageStage.Missing


def test_outcome_text_joins_the_text_parts_of_every_message(engine_made):
    call = bx.ProviderToolCall()
    call.id, call.name, call.input = "call_1", "lookup", {}
    first = bx.ProviderMessage(parts=[bx.Text("ab"), bx.Thinking("xy"), bx.Text("cd")])
    second = bx.ProviderMessage(bx.ProviderRole.Tool, [bx.Refusal(), call, bx.ProviderToolResult("call_1", "zz"),
                                                       bx.Text("ef")])
    outcome = engine_made.outcome(engine_made.completion(messages=[first, second]))
    assert outcome.text == "abcdef"


def test_outcome_text_that_is_not_utf8_raises_when_read(engine_made):
    outcome = engine_made.outcome(engine_made.completion(messages=[text_message(b"\xff")]))
    with pytest.raises(UnicodeDecodeError):
        outcome.text
    assert len(outcome.messages) == 1


def test_every_read_of_completion_is_a_new_copy(engine_made, completed):
    outcome = engine_made.outcome(completed)
    assert outcome.completion is not outcome.completion
    usage = outcome.completion.usage
    gc.collect()
    assert usage.total.value == 15


def test_outcome_properties_are_read_only(engine_made, completed):
    with pytest.raises(AttributeError):
        engine_made.outcome(completed).text = "other"


def test_null_outcome_reaches_python_as_none(engine_made):
    assert engine_made.outcome(None) is None


def test_outcomes_are_shared_not_copied(engine_made, completed):
    outcome = engine_made.outcome(completed)
    assert engine_made.same_outcome(outcome, outcome)
    assert not engine_made.same_outcome(outcome, engine_made.outcome(completed))


def test_none_stands_for_no_outcome(engine_made):
    assert engine_made.same_outcome(None, None)


@pytest.mark.parametrize("other", [lambda completion: 1, lambda completion: "outcome", lambda completion: completion],
                         ids=["int", "str", "completion"])
def test_only_outcomes_convert_to_outcomes(engine_made, completed, other):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine_made.same_outcome(other(completed), None)
