"""A host's scheduler threads: a step's nodes run on them at once, a caller that waits for a run runs
it on its own thread, a node cannot wait on them for a run of its own host, a forked process is
refused at once, and ended runs do not pile up."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import brindlax_engine as bx
from fixtures.programs import DIGEST, HELLO, Echo, admitted, gate

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_isolated(script, timeout=60):
    """Runs `script` in a Python process of its own, which may take `timeout` seconds; returns
    what it printed."""
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                               text=True, timeout=timeout, check=False, cwd=TESTS)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


BARRIER = threading.Barrier(3, timeout=20)  # the three nodes of a step
PAIRS = threading.Barrier(2, timeout=10)  # the nodes of two runs


class Meet(Echo):
    """Waits at its barrier until the others that meet there are running too."""

    def __init__(self, name, config, barrier):
        super().__init__(name, config)
        self.barrier = barrier

    def run(self, input):
        self.barrier.wait()
        return super().run(input)


THREE_AT_ONCE = """
const main = program.graph("main");
for (const name of ["a", "b", "c"]) {
  main.channel(name);
  main.node(name, {type: "threads_test_meet", config: {channel: name, value: name}});
  main.edge(START, name).edge(name, END);
}
program.entry(main);
"""


def test_the_nodes_of_a_step_run_at_once_on_the_scheduler_threads():
    bx.NodeFactory.register_type("threads_test_meet", lambda name, config, ctx: Meet(name, config, BARRIER))
    registry = bx.ProgramRegistryBuilder().add_registered_node("threads_test_meet", "1.0.0", DIGEST).build()
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget(), scheduler_threads=4)
    BARRIER.reset()
    result = host.run(admitted(host, THREE_AT_ONCE), None, bx.ProgramRunBudget())
    assert result.status == bx.ProgramTerminalStatus.Completed, result.failure and result.failure.message
    assert result.usage.peak_concurrency == 3


HELLO = HELLO.replace("program_test_echo", "host_test_echo")
GATED = HELLO.replace('{channel: "out", value: "hello"}', '{channel: "out", gate: "held by a node"}').replace(
    "host_test_echo", "host_test_sleep")


class WhereAmI(Echo):
    def run(self, input):
        return [bx.ChannelWrite("out", threading.get_ident())]


def one_node_host(node_type, factory):
    """A host with one scheduler thread, and HELLO with its node of `node_type` admitted."""
    bx.NodeFactory.register_type(node_type, factory)
    registry = bx.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", DIGEST).build()
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
    return host, admitted(host, HELLO.replace("host_test_echo", node_type))


def test_a_run_that_its_caller_waits_for_runs_on_the_callers_thread():
    host, version = one_node_host("threads_test_where", lambda name, config, ctx: WhereAmI(name, config))
    assert host.run(version, None, bx.ProgramRunBudget()).output == threading.get_ident()


def test_runs_that_several_threads_wait_for_go_at_once_beside_one_scheduler_thread():
    host, version = one_node_host("threads_test_meet_another", lambda name, config, ctx: Meet(name, config, PAIRS))
    PAIRS.reset()
    results = []
    callers = [threading.Thread(target=lambda: results.append(host.run(version, None, bx.ProgramRunBudget())))
               for _ in range(2)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    assert [result.output for result in results] == ["hello", "hello"], [r.failure and r.failure.message for r in results]


def test_wait_runs_a_started_run_while_the_scheduler_thread_is_held(registry):
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
    held = gate("held by a node")
    holding = host.start(admitted(host, GATED), None, bx.ProgramRunBudget())
    assert held.entered.wait(10)
    waited = host.start(admitted(host, HELLO, "hello.js"), None, bx.ProgramRunBudget())
    try:
        assert waited.wait().output == "hello"
        assert holding.try_result() is None
    finally:
        held.set()
    assert holding.wait().status == bx.ProgramTerminalStatus.Completed


WAITS_ON_ITS_HOST = """
    import time

    import brindlax_engine as bx
    from fixtures.programs import DIGEST, Echo

    HOST = {}
    PROGRAM = '''
    const main = program.graph("main");
    main.channel("out");
    main.node("n", {type: "threads_test_inner", config: {channel: "out"}});
    main.edge(START, "n").edge("n", END);
    program.entry(main, {output: "out"});
    '''
    INNER = PROGRAM.replace("threads_test_inner", "threads_test_plain")


    class RunsItsOwnHost(Echo):
        def run(self, input):
            host, version = HOST["host"], HOST["inner"]
            if HOW == "start":
                HOST["handle"] = host.start(version, None, bx.ProgramRunBudget())
                return [bx.ChannelWrite("out", HOST["handle"].run_id)]
            if HOW == "run":
                result = host.run(version, None, bx.ProgramRunBudget())
            elif HOW == "wait":
                result = host.start(version, None, bx.ProgramRunBudget()).wait()
            else:  # once the run has ended on a scheduler thread
                handle = host.start(version, None, bx.ProgramRunBudget())
                for _ in range(1000):
                    if handle.try_result() is not None:
                        break
                    time.sleep(0.01)
                result = handle.wait()
            return [bx.ChannelWrite("out", str(result.status))]


    bx.NodeFactory.register_type("threads_test_inner", lambda name, config, ctx: RunsItsOwnHost(name, config))
    bx.NodeFactory.register_type("threads_test_plain", lambda name, config, ctx: Echo(name, config))
    registry = (bx.ProgramRegistryBuilder()
                .add_registered_node("threads_test_inner", "1.0.0", DIGEST)
                .add_registered_node("threads_test_plain", "1.0.0", DIGEST).build())
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
    HOST["host"] = host
    HOST["inner"] = host.compile_admit(bx.ProgramSource.from_javascript("inner.js", INNER), bx.ProgramRunBudget())
    outer = host.compile_admit(bx.ProgramSource.from_javascript("outer.js", PROGRAM), bx.ProgramRunBudget())
    budget = bx.ProgramRunBudget()
    budget.wall_time_ms = 2000
    result = host.run(outer, None, budget)
    print(result.status)
    print(result.failure.message if result.failure else result.output)
"""


@pytest.mark.parametrize("how", ["run", "wait", "wait for an ended run"])
def test_a_node_waiting_for_a_run_of_its_own_host_is_refused_at_once(how):
    printed = run_isolated(f"HOW = {how!r}\n" + textwrap.dedent(WAITS_ON_ITS_HOST), timeout=60)
    status, message = printed.split("\n", 1)
    assert status == "ProgramTerminalStatus.Failed"
    assert "cannot be waited for on one of its runtime's own scheduler threads" in message


def test_a_node_may_start_a_run_of_its_own_host_without_waiting():
    script = textwrap.dedent(WAITS_ON_ITS_HOST) + "print(HOST['handle'].wait().status)\n"
    printed = run_isolated("HOW = 'start'\n" + script, timeout=60)
    assert printed.splitlines()[0] == "ProgramTerminalStatus.Completed"
    assert printed.splitlines()[2] == "ProgramTerminalStatus.Completed"


def test_a_host_made_before_fork_refuses_runs_in_the_child_at_once(registry):
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
    version = admitted(host, HELLO)
    assert host.run(version, None, bx.ProgramRunBudget()).output == "hello"
    started = host.start(version, None, bx.ProgramRunBudget())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        child = os.fork()
    if child == 0:
        code = 1
        try:
            try:
                host.run(version, None, bx.ProgramRunBudget())
            except RuntimeError as error:
                code = 0 if "forked from" in str(error) else 2
            if started.try_result() is None:
                try:
                    started.wait()
                    code = 3
                except RuntimeError:
                    pass
            del host  # leaves the threads the child does not have, without waiting for them
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while not (ended := os.waitpid(child, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.05)
    if not ended[0]:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(ended[1]) == 0
    assert started.wait().status == bx.ProgramTerminalStatus.Completed
    assert host.run(version, None, bx.ProgramRunBudget()).output == "hello"


def test_ended_runs_do_not_pile_up_in_the_host():
    printed = run_isolated("""
        import brindlax_engine as bx
        from fixtures.programs import host_registry, admitted

        def rss_kib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

        host = bx.LocalProgramHost(host_registry(), "team-a", bx.ProgramRunBudget())
        version = admitted(host, '''
        const main = program.graph("main");
        main.channel("out");
        main.node("say", {type: "host_test_echo", config: {channel: "out", value: "hello"}});
        main.edge(START, "say").edge("say", END);
        program.entry(main, {output: "out"});
        ''')
        budget = bx.ProgramRunBudget()
        for _ in range(2000):
            host.run(version, {"out": "x" * 2000}, budget)
        before = rss_kib()
        for _ in range(6000):
            host.run(version, {"out": "x" * 2000}, budget)
        print(rss_kib() - before)
    """, timeout=300)
    # Kept, each run would hold its transitions and checkpoints (over 15 KiB): 90 MiB or more.
    assert int(printed) < 30 * 1024
