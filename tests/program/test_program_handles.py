"""ProgramHandle: cancel() and try_result() never block, wait() lets other Python threads run, and
a handle that outlives its host has the host's last word on its run."""

import threading

import pytest

import brindlax_engine as bx
from fixtures.programs import ASK, DIGEST, admitted, gate, register_host_executables

Status = bx.ProgramTerminalStatus

GATED = """
const main = program.graph("main");
main.channel("out");
main.node("wait", {type: "host_test_sleep", config: {gate: "%s", channel: "out", value: "waited"}});
main.node("after", {type: "host_test_echo", config: {channel: "out", value: "after"}});
main.edge(START, "wait").edge("wait", "after").edge("after", END);
program.entry(main, {output: "out"});
"""



def gated(host, name):
    return admitted(host, GATED % name), gate(name)


def test_cancel_stops_a_running_program_before_its_next_step(host):
    version, gate = gated(host, "cancel")
    handle = host.start(version, None, bx.ProgramRunBudget())
    assert gate.entered.wait(10)  # the run is inside its first node
    assert handle.try_result() is None
    assert handle.cancel() is True
    assert handle.cancel() is False  # asked already
    gate.set()
    result = handle.wait()
    assert result.status == Status.Cancelled
    assert (result.failure.code, result.failure.witness) == ("cancelled", {"by": "handle"})
    assert result.execution_trace == ["main/wait"]
    assert result.output == "waited"  # where its checkpoint stands
    assert handle.cancel() is False and handle.try_result().id == result.id


def test_wait_lets_other_python_threads_run(host):
    version, gate = gated(host, "wait")
    handle = host.start(version, None, bx.ProgramRunBudget())
    # Only another Python thread opens the gate: wait() must not hold the GIL meanwhile.
    threading.Timer(0.05, gate.set).start()
    assert handle.wait().output == "after"


def test_a_handle_that_outlives_its_host_has_its_run_settled_as_cancelled(registry):
    # Two threads: one is held by the gated node while the other runs the second program.
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget(), scheduler_threads=2)
    version, gate = gated(host, "drop")
    running = host.start(version, None, bx.ProgramRunBudget())
    assert gate.entered.wait(10)
    interrupted = host.start(admitted(host, ASK), None, bx.ProgramRunBudget())
    assert interrupted.wait().status == Status.Interrupted
    # The node in flight finishes once another Python thread opens its gate; the host's end
    # waits for that with the GIL free.
    threading.Timer(0.05, gate.set).start()
    del host

    result = running.try_result()
    assert result is not None and result.status == Status.Cancelled
    assert result.failure.witness == {"by": "runtime"}
    assert running.wait().id == result.id
    assert running.cancel() is False
    assert (running.attempt, running.program_version_id) == (1, version.id)
    assert interrupted.try_result().status == Status.Interrupted


def test_handles_have_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        bx.ProgramHandle()


class DropHost(bx.GraphNode):
    """Drops the last reference to the host that runs it, once the test has let go of its own."""

    holder = []
    test_let_go = threading.Event()

    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name

    def run(self, input):
        assert DropHost.test_let_go.wait(10)
        DropHost.holder.clear()
        return [bx.ChannelWrite("out", "dropped")]


def test_a_host_dropped_by_its_own_runs_node_cancels_the_run_without_waiting_for_itself():
    register_host_executables()
    bx.NodeFactory.register_type("host_test_drop_host", lambda name, config, ctx: DropHost(name))
    registry = (bx.ProgramRegistryBuilder().add_registered_node("host_test_drop_host", "1.0.0", DIGEST)
                .add_registered_node("host_test_echo", "1.0.0", DIGEST).build())
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
    version = admitted(host, GATED.replace('{type: "host_test_sleep", config: {gate: "%s", channel: "out", value: "waited"}}',
                                           '"host_test_drop_host"'))
    DropHost.holder.append(host)
    handle = host.start(version, None, bx.ProgramRunBudget())
    del host
    DropHost.test_let_go.set()
    result = handle.wait()
    assert (result.status, result.output, result.failure.witness) == (Status.Cancelled, "dropped", {"by": "runtime"})
