"""The client's time-out and authorization header, and sharing one client between threads."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from brindlax_engine import a2a
from fixtures.tls import self_signed_certificate

SECRET = "Bearer top-secret-token"


@pytest.mark.parametrize("seconds", [30.9, -0.5, 10, 0, 2147483647.0, -2147483648.0])
def test_timeouts_in_whole_seconds_are_accepted(client, seconds):
    client.set_timeout(seconds)


@pytest.mark.parametrize("seconds", [2147483647.5, -2147483649.0, float("nan"), float("inf"), float("-inf")])
def test_timeouts_beyond_whole_seconds_are_refused(client, seconds):
    with pytest.raises(ValueError, match="^seconds must fit the whole-second timeout range$"):
        client.set_timeout(seconds)


def test_a_timeout_is_a_number(client):
    with pytest.raises(TypeError):
        client.set_timeout("10")


def test_a_slow_agent_runs_out_of_time(client):
    client.fetch_agent_card()
    client.set_timeout(1)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="got no answer within 1 s"):
        client.send_message("slow 30")
    assert time.monotonic() - started < 25


def test_a_timeout_of_zero_waits_as_long_as_it_takes(client):
    client.set_timeout(0)
    assert client.send_message("slow 1.5").state == a2a.TaskState.Completed


def test_a_stream_runs_out_of_time_too(client):
    client.fetch_agent_card()
    client.set_timeout(1)
    events = []
    with pytest.raises(RuntimeError, match=r"the stream's time budget of 1 s ran out, after \d+ events?: ") as raised:
        client.send_message_stream("slow 30", events.append)
    assert events and not any(event.is_final() for event in events)
    task = raised.value.task
    assert task.id and task.status.state in (a2a.TaskState.Submitted, a2a.TaskState.Working)


def test_the_authorization_header_reaches_the_agent(agent):
    client = a2a.A2AClient(agent.url)
    client.set_authorization_header(SECRET)
    before = len(agent.requests())
    client.send_message("hello")
    client.send_message_stream("hello", lambda event: None)
    assert {request["authorization"] for request in agent.requests()[before:]} == {SECRET}


@pytest.mark.parametrize("dialect", ["1.0", "0.3"])
def test_the_header_never_goes_to_an_endpoint_of_another_origin(start_agent, dialect):
    elsewhere = start_agent(dialect)
    agent = start_agent(dialect, "--rpc-url", elsewhere.url + "/")
    client = a2a.A2AClient(agent.url)
    client.set_authorization_header(SECRET)
    assert client.send_message("hello").state == a2a.TaskState.Completed
    assert [(r["method"], r["authorization"]) for r in agent.requests()] == [("GET", SECRET)]
    assert [(r["method"], r["authorization"]) for r in elsewhere.requests()] == [("POST", None)]


def test_redirects_are_not_followed(start_agent):
    elsewhere = start_agent("1.0")
    agent = start_agent("1.0", "--redirect-card-to", elsewhere.url + "/.well-known/agent-card.json")
    client = a2a.A2AClient(agent.url)
    client.set_authorization_header(SECRET)
    with pytest.raises(RuntimeError, match=r"HTTP status 302 \(redirects are not followed\)"):
        client.fetch_agent_card()
    assert elsewhere.requests() == []


def test_an_agent_whose_certificate_nobody_trusts_is_refused(start_agent, tmp_path):
    agent = start_agent("1.0", "--tls", *self_signed_certificate(tmp_path, "agent.test"))
    client = a2a.A2AClient(agent.url)
    client.set_authorization_header(SECRET)
    with pytest.raises(RuntimeError, match="TLS with https://127.0.0.1:.* failed"):
        client.fetch_agent_card()
    assert agent.requests() == []


@pytest.mark.parametrize("value", ["Bearer x\r\nX-Injected: yes", "Bearer x\0y", "Bearer x\x0b", "Bearer \x7f"])
def test_the_header_is_one_line_without_control_characters(client, value):
    with pytest.raises(ValueError, match="single line"):
        client.set_authorization_header(value)


def test_the_header_shows_nowhere(start_agent):
    agent = start_agent("1.0", "--no-card")
    client = a2a.A2AClient(agent.url)
    client.set_authorization_header(SECRET)
    failures = []
    for call in (lambda: client.fetch_agent_card(), lambda: client.get_task("no-such-task")):
        with pytest.raises(RuntimeError) as raised:
            call()
        failures.append(raised.value)
    client.set_timeout(1)
    with pytest.raises(RuntimeError) as raised:
        client.send_message("slow 30")
    failures.append(raised.value)
    assert all("top-secret" not in repr(failure) + str(failure) for failure in failures)
    assert "top-secret" not in repr(client)


def test_one_client_serves_several_threads(client):
    with ThreadPoolExecutor(max_workers=4) as pool:
        tasks = list(pool.map(lambda n: client.send_message(f"thread {n}"), range(8)))
    assert [task.artifacts[0].parts[0].text for task in tasks] == [f"echo: thread {n}" for n in range(8)]
    assert len({task.id for task in tasks}) == 8


def test_other_threads_run_while_a_call_waits(client):
    client.fetch_agent_card()
    waiting = threading.Thread(target=client.send_message, args=("slow 2",))
    waiting.start()
    ticks = 0
    while waiting.is_alive():
        ticks += 1
        time.sleep(0.01)
    waiting.join()
    assert ticks >= 20
