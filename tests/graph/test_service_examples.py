"""The examples of docs/services.md that take something for granted, run with it: the ASGI
application under uvicorn on loopback (a client that hangs up cancels its run; a request sent
again is answered once, whatever its first attempt ended with; a store that cannot be reached is
answered with 503; SIGTERM lets runs in flight end, then cancels them), a worker forked from a
preloaded master, and a notebook's cell in a running event loop."""

import ast
import asyncio
import contextlib
import http.client
import json
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
import uvicorn

import brindlax_engine as bx
from fixtures.agents import agent, schema_provider
from fixtures.commit_answer_dropper import Proxy
from fixtures.concurrent_writers import open_store
from fixtures.docs_examples import code_blocks, run_example
from fixtures.graphs import AGENT_LOOP, unique
from fixtures.model_server import ModelServer, ScriptedReply
from fixtures.service_app import request_handler, service_app
from fixtures.thinking_graph import ANSWER, thinking_engine

TESTS = Path(__file__).parents[1]
PAGE = "services.md"
HANG = 60  # seconds "think" takes unless its run is cancelled: far longer than any test waits


def eventually(condition, limit_s=HANG / 2):
    deadline = time.monotonic() + limit_s
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.01)


def loopback_socket():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


@contextlib.asynccontextmanager
async def serving(app, sock):
    """uvicorn serving `app` on `sock`, from when it has started until the block ends."""
    server = uvicorn.Server(uvicorn.Config(app, lifespan="off", log_level="warning"))
    served = asyncio.ensure_future(server.serve(sockets=[sock]))
    try:
        while not server.started:
            await asyncio.sleep(0.01)
        yield
    finally:
        server.should_exit = True
        await served


def query(thread, request, text):
    return f"/?thread={thread}&request={request}&q={text}"


def get(port, thread, request="r-1", text="hello"):
    """The status and body of the app's answer to `text` in `thread`, from a client that waits;
    None when the server closes the connection without an answer."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG)
    connection.request("GET", query(thread, request, text))
    try:
        response = connection.getresponse()
    except http.client.RemoteDisconnected:
        return None
    return response.status, response.read()


def test_the_asgi_app_answers_and_a_client_that_hangs_up_cancels_its_run(tmp_path):
    engine = thinking_engine(tmp_path / "service.db", HANG, tmp_path)
    quick = thinking_engine(tmp_path / "service.db", 0, tmp_path)
    sock = loopback_socket()
    port = sock.getsockname()[1]

    async def scenario(app):
        async with serving(app, sock):
            _, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(f"GET {query('left', 'r-1', 'hello')} HTTP/1.1\r\nHost: loopback\r\n\r\n".encode())
            await writer.drain()
            await asyncio.to_thread(eventually, (tmp_path / "left started").exists)
            writer.close()  # the client hangs up
            await asyncio.to_thread(eventually, (tmp_path / "left cancelled").exists)

    asyncio.run(scenario(service_app(engine)))
    eventually(lambda: len(engine.get_state_history("left")) == 2)  # the input's checkpoint, and "think"'s
    assert engine.get_state_history("left", 1)[0].metadata["tasks"] == [{"node": "reply"}]  # never ran
    assert quick.resume("left").execution_trace == ["reply"]

    sock = loopback_socket()
    port = sock.getsockname()[1]

    async def answered(app):
        async with serving(app, sock):
            return await asyncio.to_thread(get, port, "stayed")

    assert asyncio.run(answered(service_app(quick))) == (200, f'{{"answer": "{ANSWER}"}}'.encode())


THREAD = "support-7"


class Model:
    """The loopback model server, answering each request with "You said: " and its last user text.
    Told to, it holds the next request it gets until released: a model that is still answering."""

    def __init__(self):
        self.hold_next = False
        self.held = threading.Event()
        self.release = threading.Event()
        self.server = ModelServer(responder=self.answer)

    def answer(self, request):
        if self.hold_next and not self.held.is_set():
            self.held.set()
            self.release.wait(HANG)
        return ScriptedReply(text=f"You said: {request.wire.user_texts(request.body)[-1]}")

    def engine(self, store):
        return agent(schema_provider(self.server), [], AGENT_LOOP, store)

    def user_texts_sent(self):
        return [request.wire.user_texts(request.body) for request in self.server.requests]

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc_info):
        self.release.set()
        self.server.stop()


def conversation(engine, thread=THREAD):
    return [(message["role"], message["content"])
            for message in engine.get_state(thread)["channels"]["messages"]["value"]]


def hung_up_while_the_model_answers(port, model):
    model.hold_next = True
    with socket.create_connection(("127.0.0.1", port), timeout=HANG) as client:
        client.sendall(f"GET {query(THREAD, 'r-2', 'hello')} HTTP/1.1\r\nHost: loopback\r\n\r\n".encode())
        assert model.held.wait(HANG)
    return None  # the client hung up: its run is cancelled, and its model call with it


def failed_by_the_model(port, model):
    model.server.enqueue(ScriptedReply(status=500))
    return get(port, THREAD, "r-2")[0]


def answered_at_once(port, model):
    return get(port, THREAD, "r-2")[0]


def sent_until_answered(port, thread, request, text):
    """The body of the answer that a client gets which sends its request again, with its id, until
    it is answered (an attempt may meet the last one's run still ending)."""
    deadline = time.monotonic() + HANG / 2
    while (reply := get(port, thread, request, text)) is None or reply[0] != 200:
        assert time.monotonic() < deadline, f"still not answered: {reply}"
        time.sleep(0.01)
    return reply[1]


# How the first attempt of a request ends, what its client got, and how often the model was then
# sent the request's message in all.
FIRST_ATTEMPTS = {
    "its client hung up while the model answered": (hung_up_while_the_model_answers, None, 2),
    "the model failed": (failed_by_the_model, 500, 2),
    "it was answered": (answered_at_once, 200, 1),
}


@pytest.mark.parametrize("case", FIRST_ATTEMPTS)
def test_a_request_sent_again_is_stored_and_answered_once(case, tmp_path):
    first_attempt, first_status, model_calls = FIRST_ATTEMPTS[case]
    sock = loopback_socket()
    port = sock.getsockname()[1]
    with Model() as model:
        engine = model.engine(bx.SqliteCheckpointStore(str(tmp_path / "service.db")))

        def client():
            assert get(port, THREAD, "r-1", "hi")[0] == 200
            assert first_attempt(port, model) == first_status
            return sent_until_answered(port, THREAD, "r-2", "hello")

        async def scenario(app):
            async with serving(app, sock):
                return await asyncio.to_thread(client)

        assert json.loads(asyncio.run(scenario(service_app(engine)))) == {"answer": "You said: hello"}
    assert conversation(engine) == [("user", "hi"), ("assistant", "You said: hi"),
                                    ("user", "hello"), ("assistant", "You said: hello")]
    assert model.user_texts_sent() == [["hi"]] + [["hi", "hello"]] * model_calls
    assert all("request_id" not in json.dumps(request.body) for request in model.server.requests)


async def as_a_server_calls(app, thread, request, text, hang_up=None):
    """What `app` sends for one GET request, called as an ASGI server calls it: receive() gives
    the request, then waits until the client hangs up (`hang_up`, an asyncio.Event, is set)."""
    hang_up = hang_up or asyncio.Event()
    incoming = [{"type": "http.request", "body": b"", "more_body": False}]

    async def receive():
        if incoming:
            return incoming.pop()
        await hang_up.wait()
        return {"type": "http.disconnect"}

    sent = []

    async def send(message):
        sent.append(message)

    path, query_string = query(thread, request, text).split("?")
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": query_string.encode(), "headers": [],
             "client": ("127.0.0.1", 40000), "server": ("127.0.0.1", 8000)}
    await app(scope, receive, send)
    return sent


def status_of(sent):
    """The status the app answered with; None when it sent nothing."""
    return sent[0]["status"] if sent else None


async def hanging_up_mid_run(app, model, other):
    model.hold_next = True
    hang_up = asyncio.Event()
    call = asyncio.ensure_future(as_a_server_calls(app, THREAD, "r-2", "hello", hang_up))
    await asyncio.to_thread(model.held.wait, HANG)
    hang_up.set()  # the client hangs up while the model answers
    return await call


async def while_another_worker_runs_the_thread(app, model, other):
    model.hold_next = True
    turn = {"messages": [{"role": "user", "content": "hi"}]}
    running = asyncio.ensure_future(other.run_async(bx.RunConfig(thread_id=THREAD, input=turn)))
    await asyncio.to_thread(model.held.wait, HANG)
    try:
        return await as_a_server_calls(app, THREAD, "r-2", "hello")
    finally:
        model.release.set()
        await running


async def answered(app, model, other):
    return await as_a_server_calls(app, THREAD, "r-2", "hello")


# How the first attempt goes, the status the app answers it with (None: nothing sent), and the
# thread's conversation once a retry of the request was answered.
ASGI_CALLS = {
    "the client hangs up mid-run": (hanging_up_mid_run, None, []),
    "the thread is busy": (while_another_worker_runs_the_thread, 409, [("user", "hi"), ("assistant", "You said: hi")]),
    "it is answered": (answered, 200, []),
}


@pytest.mark.parametrize("case", ASGI_CALLS)
def test_the_asgi_app_called_as_a_server_calls_it(case, tmp_path):
    first_attempt, status, earlier = ASGI_CALLS[case]
    with Model() as model:
        engine = model.engine(bx.SqliteCheckpointStore(str(tmp_path / "service.db")))
        other = model.engine(bx.SqliteCheckpointStore(str(tmp_path / "service.db")))  # another worker's
        app = service_app(engine)

        async def scenario():
            sent = await first_attempt(app, model, other)
            deadline = time.monotonic() + HANG / 2
            while status_of(retried := await as_a_server_calls(app, THREAD, "r-2", "hello")) != 200:
                assert time.monotonic() < deadline, f"still not answered: {retried}"
                await asyncio.sleep(0.01)
            return sent, json.loads(retried[1]["body"])

        sent, answer = asyncio.run(scenario())
    assert status_of(sent) == status
    assert answer == {"answer": "You said: hello"}
    assert conversation(engine) == earlier + [("user", "hello"), ("assistant", "You said: hello")]


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_two_attempts_of_one_request_at_once_store_its_message_once(kind, request, tmp_path):
    """A retry reaches another worker, on the same store, while the first attempt still waits for
    the model: one of the two is refused."""
    take_request = request_handler()["take_request"]
    thread = unique(THREAD)  # the PostgreSQL database is the other tests' too
    with Model() as model:
        target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "service.db")
        workers = [model.engine(open_store(kind, target)) for _ in range(2)]
        model.hold_next = True

        async def attempt(worker):
            try:
                return await take_request(worker, thread, "r-1", "hello")
            except RuntimeError as refused:
                return refused

        async def at_once():
            first = asyncio.ensure_future(attempt(workers[0]))
            await asyncio.to_thread(model.held.wait, HANG)
            second = await attempt(workers[1])
            model.release.set()
            return [await first, second]

        outcomes = asyncio.run(at_once())
    [refused] = [outcome for outcome in outcomes if isinstance(outcome, RuntimeError)]
    assert thread in str(refused)
    assert conversation(workers[1], thread) == [("user", "hello"), ("assistant", "You said: hello")]


def test_the_asgi_app_answers_503_while_the_store_cannot_be_reached_and_a_retry_later(postgres_dsn):
    thread = unique(THREAD)  # the PostgreSQL database is the other tests' too
    proxy = Proxy(postgres_dsn)
    try:
        with Model() as model:
            app = service_app(model.engine(bx.PostgresCheckpointStore(proxy.dsn, pool_size=1)))
            proxy.tell("cut")  # the server is down
            sent = asyncio.run(as_a_server_calls(app, thread, "r-1", "hello"))
            proxy.tell("mend")
            retried = asyncio.run(as_a_server_calls(app, thread, "r-1", "hello"))
    finally:
        proxy.stop()
    assert status_of(sent) == 503 and (b"retry-after", b"5") in sent[0]["headers"]
    assert status_of(retried) == 200 and json.loads(retried[1]["body"]) == {"answer": "You said: hello"}


# A worker process of the service: an engine of the agent loop on the loopback model and a store
# (open_store's kind and target), and the page's take_request.
WORKER = """
    import asyncio, random, sys
    sys.path.insert(0, {tests!r})
    import brindlax_engine as bx
    from fixtures.concurrent_writers import open_store
    from fixtures.graphs import AGENT_LOOP
    from fixtures.service_app import request_handler

    descriptor, kind, target, *arguments = sys.argv[1:]
    provider = bx.SchemaProvider(bx.load_provider_descriptor(descriptor),
                                 bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
    ctx = bx.NodeContext(provider=provider, model="loopback-model", instructions="Answer.")
    engine = bx.GraphEngine.compile(AGENT_LOOP, ctx, open_store(kind, target))
    take_request = request_handler()["take_request"]
"""

DOUBLE_SUBMITS = WORKER + """
    submits, worker, retry_after_s, replies = int(arguments[0]), int(arguments[1]), float(arguments[2]), arguments[3]
    delays = random.Random(worker)

    async def sent_until_answered(n, request, text):
        while True:  # the client sends it again until it is answered
            try:
                return await take_request(engine, f"double-{{n}}", request, text)
            except bx.ThreadBusyError:
                await asyncio.sleep(retry_after_s)

    async def submit(n, delay_s):
        await asyncio.sleep(delay_s)
        await sent_until_answered(n, f"r-{{n}}", f"hello {{n}}")
        if replies == "replies":  # the user answers as soon as the page shows the answer
            await sent_until_answered(n, f"r-{{n}}-next", f"next {{n}}")

    async def main():
        await asyncio.gather(*(submit(n, delays.uniform(0, 0.04)) for n in range(submits)))

    print("ready", flush=True)
    sys.stdin.readline()  # both workers go at once
    asyncio.run(main())
"""
SUBMITS = 100


def worker_process(model, kind, target, script, *arguments):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script.format(tests=str(TESTS))),
                             model.server.descriptor_source(), kind, target, *map(str, arguments)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# How long a refused client waits before it sends the request again, and whether its user sends
# the next message once the page shows the answer: then the message's other attempt may come
# after that next turn; and each user's conversation.
DOUBLE_SUBMIT_CLIENTS = {
    "sent again at once": (0.005, "waits", lambda n: [("user", f"hello {n}"), ("assistant", f"You said: hello {n}")]),
    "sent again after the user's next message": (0.3, "replies", lambda n: [
        ("user", f"hello {n}"), ("assistant", f"You said: hello {n}"),
        ("user", f"next {n}"), ("assistant", f"You said: next {n}")]),
}


@pytest.mark.parametrize("case", DOUBLE_SUBMIT_CLIENTS)
def test_double_submits_to_two_workers_store_and_answer_each_message_once(case, tmp_path):
    """Each request reaches two worker processes 0-40 ms apart, against a model that answers at
    once: however the two attempts interleave, and whatever turn comes between them, one stores
    and answers the message."""
    retry_after_s, replies, expected = DOUBLE_SUBMIT_CLIENTS[case]
    path = str(tmp_path / "service.db")
    with Model() as model:
        workers = [worker_process(model, "sqlite", path, DOUBLE_SUBMITS, SUBMITS, worker, retry_after_s, replies)
                   for worker in range(2)]
        for worker in workers:
            assert worker.stdout.readline() == "ready\n", worker.communicate(timeout=HANG)[1]
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        for worker in workers:
            _, err = worker.communicate(timeout=HANG)
            assert worker.returncode == 0, err
        sent = sorted(model.user_texts_sent())
        engine = model.engine(bx.SqliteCheckpointStore(path))
        conversations = [conversation(engine, f"double-{n}") for n in range(SUBMITS)]
    assert conversations == [expected(n) for n in range(SUBMITS)]
    # Each message reached the model once, after the conversation before it.
    asked = [[text for role, text in expected(n)[:turn + 1] if role == "user"]
             for n in range(SUBMITS) for turn in range(0, len(expected(n)), 2)]
    assert sent == sorted(asked)


CUT_REQUEST = WORKER + """
    thread, = arguments
    asyncio.run(take_request(engine, thread, "r-1", "hello"))
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_request_cut_by_a_kill_and_sent_again_after_another_workers_turn_is_stored_once(kind, request, tmp_path):
    """A worker is killed while the model answers a request; the user's next message then goes to
    another worker, and only after it the client sends the killed request again."""
    handler = request_handler()
    thread = unique(THREAD)  # the PostgreSQL database is the other tests' too
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "service.db")
    with Model() as model:
        model.hold_next = True
        killed = worker_process(model, kind, target, CUT_REQUEST, thread)
        try:
            assert model.held.wait(HANG), killed.communicate(timeout=HANG)[1]
        finally:
            killed.kill()
            killed.communicate(timeout=HANG)
        other = model.engine(open_store(kind, target))

        async def after_the_kill():
            await handler["take_request"](other, thread, "r-2", "next")
            return await handler["take_request"](other, thread, "r-1", "hello")

        again = asyncio.run(after_the_kill())
        sent = model.user_texts_sent()
    assert conversation(other, thread) == [("user", "hello"), ("user", "next"), ("assistant", "You said: next")]
    assert sent == [["hello"], ["hello", "next"]]
    # The killed request's turn ended where it was cut: its message, which the next turn answered.
    assert handler["answer_to"](again.output["messages"], "r-1") is None
    assert [message["content"] for message in again.output["messages"]] == ["hello"]


SERVICE = """
    import sys
    sys.path.insert(0, {tests!r})
    from fixtures.docs_examples import run_example
    from fixtures.service_app import service_app
    from fixtures.thinking_graph import thinking_engine

    folder, port, hold_s, grace_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    app = service_app(thinking_engine(folder + "/service.db", hold_s, folder))
    run_example("services.md", "uvicorn.run(app", app=app, port=port, grace_s=grace_s)
"""


def free_port():
    with loopback_socket() as sock:
        return sock.getsockname()[1]


# (seconds "think" takes, seconds uvicorn waits for requests in flight): what the client gets,
# and what resuming the thread afterwards runs last ("think" too, when the exit came before its
# step was saved).
SHUTDOWNS = {
    "runs in flight end": ((0.5, 30), (200, f'{{"answer": "{ANSWER}"}}'.encode()), []),  # nothing left
    "runs still going are cancelled": ((HANG, 0.5), None, ["reply"]),
}


@pytest.mark.parametrize("case", SHUTDOWNS)
def test_sigterm_lets_runs_in_flight_end_then_cancels_those_still_going(case, tmp_path):
    (hold_s, grace_s), answer, resumed = SHUTDOWNS[case]
    port = free_port()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SERVICE.format(tests=str(TESTS))), str(tmp_path),
                              str(port), str(hold_s), str(grace_s)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        def connects():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", port)) == 0

        eventually(connects)
        got = []
        client = threading.Thread(target=lambda: got.append(get(port, "flight")), daemon=True)
        client.start()
        eventually((tmp_path / "flight started").exists)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=HANG)
        client.join(HANG)
    finally:
        child.kill()
    assert child.returncode == -signal.SIGTERM, err  # uvicorn ends by the signal it caught
    assert got == [answer]
    result = thinking_engine(tmp_path / "service.db", 0, tmp_path).resume("flight")
    assert (result.execution_trace[-1:], result.output["messages"][-1]["content"]) == (resumed, ANSWER)


PRELOADED = """
    import os, sys, warnings
    sys.path.insert(0, {tests!r})
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    os.chdir(sys.argv[1])
    from fixtures.docs_examples import run_example

    names = run_example("services.md", 'registry.register_type("echo"')
    run_example("services.md", "pid = os.fork()", engine=names["engine"], request=names["request"])
"""


def test_a_worker_forked_from_a_preloaded_master_runs_on_the_masters_engine(tmp_path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELOADED.format(tests=str(TESTS))), str(tmp_path)],
                          capture_output=True, text=True, timeout=HANG)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[-1] == "0"


def test_a_notebook_cell_awaits_a_run_in_its_running_loop(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    names = run_example(PAGE, 'registry.register_type("echo"')
    [cell] = [block.code for block in code_blocks(PAGE) if block.language == "text" and "await" in block.code]
    code = compile(cell, "cell", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)

    async def run_cell():  # as IPython runs a cell, in the kernel's running loop
        namespace = {"bx": bx, "engine": names["engine"], "request": names["request"]}
        await eval(code, namespace)
        return namespace["result"]

    assert asyncio.run(run_cell()).output["messages"][-1]["content"] == "You said: hello"
    capsys.readouterr()
    run_example(PAGE, "asyncio.run(answer(", engine=names["engine"], request=names["request"])
    assert capsys.readouterr().out.splitlines() == [
        "run_async needs a running event loop: call it inside a coroutine and await it (for example "
        "asyncio.run(main()) where main awaits engine.run_async(config))", "You said: hello"]
