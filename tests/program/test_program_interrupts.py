"""Interrupts become pending inputs; resume answers one and goes on from the checkpoint as the
run's next attempt, with what the earlier attempts spent."""

import time

import pytest

import brindlax_engine as bx
from fixtures.programs import ASK, admitted, budget, gate

Status = bx.ProgramTerminalStatus



def test_an_interrupt_waits_as_a_pending_input_and_resume_goes_on_from_it(host):
    version = admitted(host, ASK)
    paused = host.run(version, None, bx.ProgramRunBudget())

    assert paused.status == Status.Interrupted
    interrupt = paused.interrupt
    assert interrupt.core_node == "ask"
    assert interrupt.value == {"command": "await_input", "prompt": "Which city?",
                               "schema": {"type": "string"}, "expires_after_ms": None}
    pending = interrupt.pending_input
    assert (pending.kind, pending.state) == (bx.ProgramPendingInputKind.Input, bx.ProgramPendingState.Awaiting)
    assert (pending.payload, pending.result_schema) == ({"prompt": "Which city?"}, {"type": "string"})
    assert pending.operation_id == f"{paused.run_id}/main/ask@1"
    assert pending.expires_at_unix_ms is None and interrupt.pending_effect is None
    assert paused.output == {"answer": None, "out": None}

    handle = host.resume(paused.run_id, "Oslo", pending_id=pending.call_id, trace_id="resume-1")
    assert (handle.run_id, handle.program_version_id, handle.attempt) == (paused.run_id, version.id, 2)
    done = handle.wait()

    assert done.status == Status.Completed
    assert done.output == {"answer": "Oslo", "out": "thanks"}
    assert (done.attempt, done.operation_id) == (2, paused.operation_id)
    assert done.execution_trace == ["main/ask", "main/done"]
    # Usage adds up over the attempts: the question, then the answer and the last node.
    assert done.usage.program_operations == 3


def test_each_interrupt_of_a_run_is_answered_in_order(host):
    version = admitted(host, """
        const main = program.graph("main");
        main.channel("first"); main.channel("second");
        main.node("one", command.awaitInput({writes: "first", prompt: "First?"}));
        main.node("two", command.awaitInput({writes: "second", prompt: "Second?"}));
        main.edge(START, "one").edge("one", "two").edge("two", END);
        program.entry(main);
    """)
    result = host.run(version, None, bx.ProgramRunBudget())
    prompts, answers = [], iter(["a", "b"])
    while result.status == Status.Interrupted:
        prompts.append(result.interrupt.pending_input.payload["prompt"])
        result = host.resume(result.run_id, next(answers)).wait()
    assert prompts == ["First?", "Second?"]
    assert (result.status, result.output, result.attempt) == (Status.Completed, {"first": "a", "second": "b"}, 3)


def test_a_nodes_own_interrupt_waits_for_an_input_whose_payload_is_its_value(host):
    version = admitted(host, """
        const main = program.graph("main");
        main.channel("out");
        main.node("approve", {type: "host_test_ask", config: {question: "Ship it?"}});
        main.edge(START, "approve").edge("approve", END);
        program.entry(main, {output: "out"});
    """)
    paused = host.run(version, None, bx.ProgramRunBudget())
    assert paused.interrupt.pending_input.payload == {"question": "Ship it?"}
    assert host.resume(paused.run_id, "yes").wait().output == "yes"


def test_an_interrupt_inside_a_child_run_surfaces_and_resume_goes_back_into_it(host):
    version = admitted(host, """
        const child = program.graph("child");
        child.channel("answer");
        child.node("ask", command.awaitInput({writes: "answer", prompt: "Inside?"}));
        child.edge(START, "ask").edge("ask", END);
        const main = program.graph("main");
        main.channel("result");
        main.node("call", command.callGraph(child, {writes: "result"}));
        main.edge(START, "call").edge("call", END);
        program.entry(main, {output: "result"});
    """)
    paused = host.run(version, None, budget(max_total_children=1))
    assert paused.status == Status.Interrupted
    assert paused.interrupt.core_node == "ask"
    assert paused.interrupt.pending_input.payload == {"prompt": "Inside?"}
    assert paused.interrupt.pending_input.operation_id == f"{paused.run_id}/main/call@1/ask@1"

    # Going back into the child is no new child: the limit of one still holds.
    done = host.resume(paused.run_id, "deep").wait()
    assert (done.status, done.output) == (Status.Completed, {"answer": "deep"})
    assert done.execution_trace == ["child/ask", "main/call"]


def test_resume_refuses_what_it_cannot_answer(host):
    version = admitted(host, ASK)
    paused = host.run(version, None, bx.ProgramRunBudget())
    with pytest.raises(ValueError, match="has no run 'nowhere'"):
        host.resume("nowhere", "x")
    with pytest.raises(ValueError, match=f"waits for pending input '{paused.interrupt.pending_input.call_id}', not 'other'"):
        host.resume(paused.run_id, "x", pending_id="other")
    host.resume(paused.run_id, "Oslo").wait()
    with pytest.raises(ValueError, match="ended completed; only an interrupted run can be resumed"):
        host.resume(paused.run_id, "again")


def test_an_expired_pending_input_cannot_be_answered(host):
    version = admitted(host, """
        const main = program.graph("main");
        main.channel("answer");
        main.node("ask", command.awaitInput({writes: "answer", expires_after_ms: 1}));
        main.edge(START, "ask");
        program.entry(main);
    """)
    paused = host.run(version, None, bx.ProgramRunBudget())
    assert paused.interrupt.pending_input.expires_at_unix_ms >= time.time() * 1000 - 5_000
    time.sleep(0.02)
    with pytest.raises(ValueError, match="expired at"):
        host.resume(paused.run_id, "late")


def test_a_run_cannot_be_resumed_while_an_attempt_of_it_goes(host):
    version = admitted(host, """
        const main = program.graph("main");
        main.channel("answer"); main.channel("out");
        main.node("ask", command.awaitInput({writes: "answer"}));
        main.node("wait", {type: "host_test_sleep", config: {gate: "resume-twice"}});
        main.edge(START, "ask").edge("ask", "wait");
        program.entry(main);
    """)
    waiting = gate("resume-twice")
    paused = host.run(version, None, bx.ProgramRunBudget())
    running = host.resume(paused.run_id, "x")
    try:
        with pytest.raises(RuntimeError, match="is still running"):
            host.resume(paused.run_id, "y")
    finally:
        waiting.set()
    assert running.wait().status == Status.Completed
