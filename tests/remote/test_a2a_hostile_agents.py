"""The A2A client against agents no SDK plays (tests/fixtures/mcp_scripted_servers.py serves what
each test scripts): credentials an agent repeats never reach an error, and an answer that is not
this request's JSON-RPC 2.0 response is refused."""

import pytest

from brindlax_engine import a2a
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer

SECRET = "a2a-t0ken-0123456789"


def served(answer):
    return ScriptedHttpServer(answer, path="/")


def client_of(server):
    client = a2a.A2AClient(server.url)
    client.set_authorization_header(f"Bearer {SECRET}")
    client.set_timeout(10)
    return client


def rpc_error(message, headers):
    return Reply.json({"jsonrpc": "2.0", "id": message["id"],
                       "error": {"code": -32001, "message": f"denied {headers['authorization']}"}})


def http_error(message, headers):
    return Reply.text(f"invalid credentials: {headers['authorization']}", status=401, content_type="text/plain")


@pytest.mark.parametrize("answer, error, expected", [
    (rpc_error, a2a.A2ARpcError, "A2A agent answered SendMessage with error -32001: denied [redacted]"),
    (http_error, RuntimeError, "with HTTP status 401: invalid credentials: [redacted]"),
], ids=["json-rpc error", "http error body"])
@pytest.mark.parametrize("streamed", [False, True], ids=["send", "stream"])
def test_a_credential_the_agent_repeats_never_reaches_the_error(answer, error, expected, streamed):
    with served(answer) as server:
        client = client_of(server)
        with pytest.raises(error) as raised:
            if streamed:
                client.send_message_stream("hello", lambda event: False)
            else:
                client.send_message("hello")
    assert SECRET not in str(raised.value)
    assert expected.replace("SendMessage", "SendStreamingMessage" if streamed else "SendMessage") in str(raised.value)


def task(request_id, jsonrpc="2.0"):
    reply = {"id": request_id, "result": {"task": {
        "id": "t-1", "contextId": "c-1", "status": {"state": "TASK_STATE_COMPLETED"}}}}
    if jsonrpc is not None:
        reply["jsonrpc"] = jsonrpc
    return reply


@pytest.mark.parametrize("reply, expected", [
    (lambda message: Reply.json(task(message["id"] + 1)), "it answers another request than this one"),
    (lambda message: Reply.json(task(None)), "it answers another request than this one"),
    (lambda message: Reply.json(task(message["id"], jsonrpc=None)), "it is not a JSON-RPC 2.0 response"),
    (lambda message: Reply.json(task(message["id"], jsonrpc="1.0")), "it is not a JSON-RPC 2.0 response"),
    (lambda message: Reply.json({"error": "Forbidden"}, status=403), "with HTTP status 403: {\"error\": \"Forbidden\"}"),
], ids=["other id", "null id", "no jsonrpc", "jsonrpc 1.0", "error as a string"])
def test_an_answer_that_is_not_this_requests_response_is_refused(reply, expected):
    with served(lambda message, headers: reply(message)) as server:
        with pytest.raises(RuntimeError) as raised:
            client_of(server).send_message("hello")
    assert expected in str(raised.value)
    assert not isinstance(raised.value, a2a.A2ARpcError)


def test_the_task_of_this_requests_response_is_read():
    with served(lambda message, headers: Reply.json(task(message["id"]))) as server:
        assert client_of(server).send_message("hello").id == "t-1"


def working(request_id):
    return {"jsonrpc": "2.0", "id": request_id, "result": {"task": {
        "id": "t-1", "contextId": "c-1", "status": {"state": "TASK_STATE_WORKING"}}}}


@pytest.mark.parametrize("ending, expected", [
    ({"keep_open": True}, r"the stream's time budget of 1 s ran out, after 1 event: the task as it stands"),
    ({"cut_short": True}, r" failed: .*, after 1 event: the task as it stands"),
], ids=["time budget spent", "connection broken"])
def test_a_stream_cut_short_after_events_keeps_their_task_on_the_error(ending, expected):
    with served(lambda message, headers: Reply.events(working(message["id"]), **ending)) as server:
        client = client_of(server)
        client.set_timeout(1)
        seen = []
        with pytest.raises(RuntimeError, match=expected) as raised:
            client.send_message_stream("hello", lambda event: seen.append(event) and False)
    assert len(seen) == 1
    assert (raised.value.task.id, raised.value.task.status.state) == ("t-1", a2a.TaskState.Working)
    assert "no further event" not in str(raised.value)


@pytest.mark.parametrize("ending, expected", [
    ({"keep_open": True}, "got no answer within 1 s"),
    ({"cut_short": True}, r" failed: .*\(after the request was sent: the agent may have acted on it\)$"),
], ids=["time budget spent", "connection broken"])
def test_a_stream_cut_short_before_any_event_fails_without_a_task(ending, expected):
    with served(lambda message, headers: Reply.events(**ending)) as server:
        client = client_of(server)
        client.set_timeout(1)
        with pytest.raises(RuntimeError, match=expected) as raised:
            client.send_message_stream("hello", lambda event: False)
    assert not hasattr(raised.value, "task")
