"""Run budgets, and the results, failures and interrupts a program run ends with."""

import gc

import pytest

import brindlax_engine as bx

FIELDS_32 = ["max_concurrency", "max_child_depth"]
FIELDS_64 = [
    "wall_time_ms",
    "model_tokens",
    "monetary_microunits",
    "max_program_operations",
    "max_core_steps",
    "max_dynamic_compiles",
    "max_total_children",
]


def test_a_new_budget_sets_no_limit():
    budget = bx.ProgramRunBudget()
    assert all(getattr(budget, field) == 0 for field in FIELDS_32 + FIELDS_64)
    with pytest.raises(TypeError):
        bx.ProgramRunBudget(5)
    with pytest.raises(TypeError):
        bx.ProgramRunBudget(wall_time_ms=5)


@pytest.mark.parametrize(
    "field, largest", [(field, 2**32 - 1) for field in FIELDS_32] + [(field, 2**64 - 1) for field in FIELDS_64]
)
def test_budget_fields_hold_their_width_and_refuse_the_rest(field, largest):
    budget = bx.ProgramRunBudget()
    setattr(budget, field, largest)
    assert getattr(budget, field) == largest
    for refused in (largest + 1, -1, 1.5, "1"):
        with pytest.raises(TypeError):
            setattr(budget, field, refused)
    assert getattr(budget, field) == largest


def test_failures_compare_without_outcome_and_cause(engine_made):
    first = engine_made.program_failure(witness={"line": 3}, cause="socket closed")
    second = engine_made.program_failure(witness={"line": 3})
    assert first == second and not first != second
    assert first != engine_made.program_failure(witness={"line": 4})
    assert first != engine_made.program_failure(message="other", witness={"line": 3})
    assert first != "node_failed"
    with pytest.raises(TypeError):
        {first}


def test_failure_cause_and_outcome(engine_made):
    plain = engine_made.program_failure()
    assert plain.provider_outcome is None and plain.provider_cause is None
    caused = engine_made.program_failure(cause="socket closed")
    assert isinstance(caused.provider_cause, RuntimeError)
    assert str(caused.provider_cause) == "socket closed"
    assert (caused.code, caused.operation_id, caused.core_node, caused.attempts) == (
        "node_failed",
        "op-1",
        "answer",
        2,
    )


def test_failure_shares_its_provider_outcome(engine_made):
    outcome = engine_made.outcome(engine_made.completion())
    failure = engine_made.program_failure(outcome=outcome)
    assert engine_made.same_outcome(failure.provider_outcome, outcome)
    assert failure == engine_made.program_failure()


def test_a_completed_result(engine_made):
    result = engine_made.program_result(output={"answer": [1, 2]})
    assert result.status == bx.ProgramTerminalStatus.Completed
    assert result.interrupt is None and result.failure is None
    assert result.provider_budget_authority is None
    assert result.output == {"answer": [1, 2]}
    assert (result.run_id, result.program_version_id, result.bundle_id, result.operation_id) == (
        "run-1",
        "sha256:version",
        "sha256:bundle",
        "op-1",
    )
    assert result.attempt == 1
    checkpoint = result.checkpoint
    assert (checkpoint.core_name, checkpoint.core_thread_id, checkpoint.checkpoint_schema_version) == (
        "main",
        "thread-1",
        1,
    )
    assert result.execution_trace == ["main:a", "main:b"]
    usage = result.usage
    assert (usage.wall_time_ms, usage.model_tokens, usage.core_steps, usage.peak_concurrency) == (
        15,
        120,
        6,
        2,
    )


def test_result_reads_are_copies(engine_made):
    result = engine_made.program_result(output={"answer": [1, 2]})
    budget = result.remaining_budget
    budget.wall_time_ms = 1
    assert result.remaining_budget.wall_time_ms == 985
    output = result.output
    output["answer"].append(3)
    assert result.output == {"answer": [1, 2]}
    trace = result.execution_trace
    trace.clear()
    assert result.execution_trace == ["main:a", "main:b"]


def test_two_reads_of_a_failure_are_distinct_and_equal(engine_made):
    result = engine_made.program_result(
        status=bx.ProgramTerminalStatus.Failed, failure=engine_made.program_failure()
    )
    first, second = result.failure, result.failure
    assert first is not second and first == second


def test_pending_records_outlive_the_result_and_interrupt_they_came_from(engine_made):
    interrupt = engine_made.program_result(interrupt=True).interrupt
    pending, effect = interrupt.pending_input, interrupt.pending_effect
    del interrupt
    gc.collect()
    assert (pending.operation_id, pending.call_id) == ("op-2", "call-1")
    assert pending.kind == bx.ProgramPendingInputKind.Input
    assert pending.state == bx.ProgramPendingState.Awaiting
    assert pending.payload == {"prompt": "Approve?"} and pending.result_schema == {"type": "boolean"}
    assert pending.expires_at_unix_ms is None
    assert (effect.effect_id, effect.state) == ("effect-1", bx.ProgramPendingState.Ambiguous)
    assert '"record":"brindlax.program.pending_input"' in pending.serialize_canonical()
    assert '"effect_id":"effect-1"' in effect.serialize_canonical()


def test_expiry_of_a_pending_input(engine_made):
    interrupt = engine_made.program_result(interrupt=True, expires_at_unix_ms=2**64 - 1).interrupt
    assert interrupt.pending_input.expires_at_unix_ms == 2**64 - 1
    assert interrupt.core_node == "ask" and interrupt.value == {"prompt": "Approve?"}


def test_budget_authority_outlives_its_result(engine_made):
    authority = engine_made.program_result(authority=True).provider_budget_authority
    gc.collect()
    assert (authority.charged, authority.reserved, authority.has_report) == (120, 30, True)
    assert authority.provider_effects == ["dispatch:1"]
    assert authority.reports.input_total.value == 100


def test_a_parsed_failure_has_no_outcome_or_cause(engine_made):
    result = engine_made.program_result(
        status=bx.ProgramTerminalStatus.Failed, failure=engine_made.program_failure(cause="lost")
    )
    parsed = bx.ProgramResult.parse(result.serialize_canonical())
    assert parsed.failure == result.failure
    assert parsed.failure.provider_cause is None


@pytest.mark.parametrize("output", [float("nan"), {"answer": [1, float("inf")]}])
def test_a_result_without_canonical_text_is_refused_when_made(engine_made, output):
    with pytest.raises(ValueError, match="NaN or infinity"):
        engine_made.program_result(output=output)
