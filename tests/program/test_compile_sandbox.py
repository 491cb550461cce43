"""The process a compile runs its script in: the sandbox executable installed with the package,
holding nothing of the host, dying with it, and whatever it does, reported as a diagnostic."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

import brindlax_engine as bx
from fixtures.programs import HELLO, SEARCH_WITHOUT_STEPS, javascript, program_registry

SANDBOX = "brindlax_program_sandbox"
INSTALLED_SANDBOX = Path(bx._brindlax.__file__).parent / SANDBOX
TESTS = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def compiler():
    return bx.ProgramCompiler(program_registry())


def budget(wall_time_ms):
    limits = bx.ProgramRunBudget()
    limits.wall_time_ms = wall_time_ms
    return limits


def children(parent):
    """The ids of the processes whose parent is `parent`."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == parent:
            found.add(int(entry))
    return found


def wait_for(condition, until=lambda: False):
    """What `condition` returns once it is true; fails when `until` comes first. A hang guard, not
    a timing."""
    for _ in range(6000):
        found = condition()
        if found or until():
            return found
        time.sleep(0.005)
    pytest.fail("waited 30 s in vain")


def runs_its_own_executable(process):
    """Whether `process` has left the copy of this process it starts as (posix_spawn's, before
    it executes the program)."""
    try:
        return Path(f"/proc/{process}/exe").resolve() != Path(f"/proc/{os.getpid()}/exe").resolve()
    except OSError:
        return False


@contextmanager
def compile_in_flight(compiler):
    """A compile that runs until its wall time on another thread; yields its process's id."""
    before = children(os.getpid())
    errors = []

    def compile_search():
        source = bx.ProgramSource.from_javascript("search.js", SEARCH_WITHOUT_STEPS)
        with pytest.raises(RuntimeError) as raised:
            compiler.compile(source, budget(1500))
        errors.append(str(raised.value))

    thread = threading.Thread(target=compile_search)
    thread.start()
    try:
        started = wait_for(lambda: {child for child in children(os.getpid()) - before
                                    if runs_its_own_executable(child)},
                           until=lambda: not thread.is_alive())
        assert started, "the compile ran in no process of its own"
        [child] = started
        yield child
    finally:
        thread.join()
    assert "P7 search.js" in errors[0], errors


def pipe_write_end():
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)

    def closed():
        os.close(write_end)
        try:
            return os.read(read_end, 1) == b""
        except BlockingIOError:  # another process holds the write end
            return False
        finally:
            os.close(read_end)

    return closed


def listening_socket():
    server = socket.create_server(("127.0.0.1", 0))
    address = server.getsockname()

    def closed():
        server.close()
        try:
            socket.create_connection(address, timeout=10).close()  # another process listens
        except ConnectionRefusedError:
            return True
        return False

    return closed


# What the host holds while a compile runs: closing it there must close it.
HOST_RESOURCES = {"a pipe's write end": pipe_write_end, "a listening socket": listening_socket}


@pytest.mark.parametrize("name", HOST_RESOURCES)
def test_what_the_host_closes_while_a_compile_runs_is_closed(compiler, name):
    close = HOST_RESOURCES[name]()
    with compile_in_flight(compiler):
        assert close()


def test_a_compile_runs_in_the_installed_sandbox_with_its_own_descriptors_only(compiler):
    assert Path(bx.__file__).resolve().parents[1].name == "site-packages"
    with compile_in_flight(compiler) as child:
        assert Path(f"/proc/{child}/exe").resolve() == INSTALLED_SANDBOX.resolve()
        assert sorted(os.listdir(f"/proc/{child}/fd")) == ["0", "1", "2"]
        assert Path(f"/proc/{child}/environ").read_bytes() == b""


def test_short_compiles_beside_long_ones_depend_on_their_own_program_alone(compiler):
    # A long compile's process that held a short one's answer pipe would make it wait past its
    # budget, until the long one's wall time ends.
    sources = [javascript(f"p{i}.js", HELLO.replace('"hello"', f'"hello {i}"')) for i in range(3)]
    expected = [compiler.compile(source).serialize_canonical() for source in sources]
    search = bx.ProgramSource.from_javascript("search.js", SEARCH_WITHOUT_STEPS)
    long_ones_done = threading.Event()
    compiled, failures = [], []

    def compile_long():
        with pytest.raises(RuntimeError, match="P7"):
            compiler.compile(search, budget(2000))

    def compile_short(index):
        while not long_ones_done.is_set():
            try:
                compiled.append(compiler.compile(sources[index], budget(1000)).serialize_canonical())
            except RuntimeError as error:
                failures.append(str(error))

    short_ones = [threading.Thread(target=compile_short, args=(i,)) for i in range(len(sources))]
    long_ones = [threading.Thread(target=compile_long) for _ in range(3)]
    for thread in short_ones + long_ones:
        thread.start()
    for thread in long_ones:
        thread.join()
    long_ones_done.set()
    for thread in short_ones:
        thread.join()
    assert failures == []
    assert compiled and set(compiled) <= set(expected)


# Which process the sandbox is told started it, and how it exits on an empty request.
PARENTS = {"its parent": (os.getpid, 2), "a process that is not its parent": (os.getppid, 1)}


@pytest.mark.parametrize("name", PARENTS)
def test_a_sandbox_runs_only_for_the_process_that_started_it(name):
    # A host that died before its sandbox was bound to it leaves a sandbox with another parent,
    # which must not run the script: it ends before it reads its request.
    parent, status = PARENTS[name]
    completed = subprocess.run([INSTALLED_SANDBOX, str(parent())], input=b"", capture_output=True,
                               timeout=30, check=False)
    assert (completed.returncode, completed.stdout) == (status, b"")


def test_the_sandbox_dies_with_its_host():
    host = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import threading
        import brindlax_engine as bx
        from fixtures.programs import SEARCH_WITHOUT_STEPS, program_registry
        source = bx.ProgramSource.from_javascript("search.js", SEARCH_WITHOUT_STEPS)
        compiler = bx.ProgramCompiler(program_registry())
        threading.Thread(target=compiler.compile, args=(source,), daemon=True).start()
        threading.Event().wait(60)
    """)], cwd=TESTS)
    try:
        [child] = wait_for(lambda: {child for child in children(host.pid) if runs_its_own_executable(child)})
    finally:
        host.send_signal(signal.SIGKILL)
        host.wait()

    def ended():
        try:
            return Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True

    wait_for(ended)


@pytest.fixture(scope="module")
def package_copy(tmp_path_factory):
    """The installed package, linked file by file into a folder of its own, without the sandbox."""
    site = tmp_path_factory.mktemp("site")
    copy = site / "brindlax_engine"
    copy.mkdir()
    for entry in INSTALLED_SANDBOX.parent.iterdir():
        if entry.name not in (SANDBOX, "__pycache__"):
            (copy / entry.name).symlink_to(entry)
    return copy


# A stand-in for the sandbox executable (None: none there), and what the compile then says.
STAND_INS = {
    "missing": (None, "could not be started (No such file or directory)"),
    "crashing": ("kill -SEGV $$", "P4 bad.js: the JavaScript sandbox was ended by signal 11 before it answered"),
    "ending without an answer": ("exit 3", "P4 bad.js: the JavaScript sandbox ended without an answer (exit status 3)"),
    "answering nonsense": ("printf nonsense", "P4 bad.js: the JavaScript sandbox answered what is not an answer"),
    "flooding its output": ("exec /usr/bin/yes", "P4 bad.js: the JavaScript sandbox answered more than a program can declare"),
}


@pytest.mark.parametrize("name", STAND_INS)
def test_a_broken_sandbox_is_reported_by_the_compile(package_copy, name):
    body, message = STAND_INS[name]
    stand_in = package_copy / SANDBOX
    stand_in.unlink(missing_ok=True)
    if body is not None:
        stand_in.write_text(f"#!/bin/sh\n{body}\n")
        stand_in.chmod(0o755)
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import brindlax_engine as bx
        from fixtures.programs import program_registry
        assert bx.__file__.startswith({str(package_copy)!r}), bx.__file__
        budget = bx.ProgramRunBudget()
        budget.wall_time_ms = 20000
        try:
            bx.ProgramCompiler(program_registry()).compile(bx.ProgramSource.from_javascript("bad.js", "1"), budget)
        except RuntimeError as error:
            print(error)
    """)], cwd=TESTS, env={**os.environ, "PYTHONPATH": str(package_copy.parent)}, capture_output=True,
        text=True, timeout=60, check=False)
    assert completed.returncode == 0, completed.stderr
    assert message in completed.stdout, completed.stdout
    if body is None:
        assert str(package_copy / SANDBOX) in completed.stdout


# A process that does not own its children's exits: the kernel reaps them at once, or another
# thread waits for any child (blocked in os.wait() beside a child of its own, until that ends).
COMPILES_WHILE_OTHERS_REAP = """
    import os, signal, sys, threading
    import brindlax_engine as bx
    from fixtures.programs import HELLO, javascript, program_registry

    if sys.argv[1] == "ignored":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        reaper = None
    else:
        keeper = os.posix_spawn("/bin/sleep", ["sleep", "600"], {})

        def reap_every_child():
            while os.wait()[0] != keeper:
                pass

        reaper = threading.Thread(target=reap_every_child)
        reaper.start()
    compiler = bx.ProgramCompiler(program_registry())
    hello, throwing = javascript("hello.js", HELLO), javascript("bad.js", "throw new Error('no such graph');")
    expected = compiler.compile(hello).serialize_canonical()
    outcomes = []
    for _ in range(40):
        outcomes.append(compiler.compile(hello).serialize_canonical() == expected)
        try:
            compiler.compile(throwing)
        except RuntimeError as error:
            outcomes.append(str(error))
    if reaper:
        os.kill(keeper, signal.SIGKILL)
        reaper.join()
    print(sorted(set(map(str, outcomes))))
"""


@pytest.mark.parametrize("reaped_by", ["ignored", "another thread"])
def test_a_compile_does_not_depend_on_who_reaps_its_sandbox(reaped_by):
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(COMPILES_WHILE_OTHERS_REAP), reaped_by],
                               cwd=TESTS, capture_output=True, text=True, timeout=120, check=False)
    assert (completed.returncode, completed.stderr) == (0, "")
    own_error = "Program compilation failed\nP2 bad.js:1:11: the program threw Error: no such graph"
    assert completed.stdout == str([own_error, "True"]) + "\n"

