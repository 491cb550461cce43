"""Sending messages, reading and cancelling tasks, and the errors agents answer with, against
agents of both SDK releases."""

import pytest

from brindlax_engine import a2a


def texts(parts):
    return [part.text for part in parts]


def params_of(*parts, blocking=None):
    params = a2a.MessageSendParams()
    params.message.parts = list(parts)
    if blocking is not None:
        configuration = a2a.MessageSendConfiguration()
        configuration.blocking = blocking
        params.configuration = configuration
    return params


def test_a_sent_text_comes_back_as_a_completed_task(client):
    task = client.send_message("hello")
    assert task.state == a2a.TaskState.Completed
    assert task.id and task.context_id
    [artifact] = task.artifacts
    assert (artifact.name, texts(artifact.parts)) == ("echo", ["echo: hello"])
    sent, working = task.history
    assert (sent.role, texts(sent.parts), sent.message_id != "") == (a2a.Role.User, ["hello"], True)
    assert (working.role, texts(working.parts)) == (a2a.Role.Agent, ["working"])


def test_a_follow_up_names_its_context_positionally(client):
    first = client.send_message("first")
    follow_up = client.send_message("second", "", first.context_id)
    assert follow_up.context_id == first.context_id and follow_up.id != first.id


def test_params_carry_data_and_file_parts_both_ways(client):
    data = a2a.Part()
    data.kind, data.data = "data", {"city": "Oslo", "days": 3}
    file = a2a.Part()
    file.kind, file.file = "file", {"uri": "https://files.example/report.pdf", "name": "report.pdf",
                                    "mimeType": "application/pdf"}
    sent = params_of(a2a.Part.text_part("with attachments"), data, file)
    task = client.send_message(sent)
    echo, data_back, file_back = task.artifacts[0].parts
    assert echo.text == "echo: with attachments"
    assert (data_back.kind, data_back.data) == ("data", {"city": "Oslo", "days": 3})
    assert (file_back.kind, file_back.file) == ("file", file.file)
    assert file_back.media_type == "application/pdf"
    assert sent.message.message_id == ""  # the caller's params are left as they were


def test_a_message_answer_becomes_a_completed_task(client):
    task = client.send_message("message: straight answer")
    assert task.state == a2a.TaskState.Completed
    assert texts(task.status.message.parts) == ["straight answer"]
    assert [(m.role, texts(m.parts)) for m in task.history] == [
        (a2a.Role.User, ["message: straight answer"]),
        (a2a.Role.Agent, ["straight answer"]),
    ]


def test_get_task_reads_the_task_and_limits_its_history(client):
    sent = client.send_message("remember me")
    task = client.get_task(sent.id)
    assert (task.id, task.state, texts(task.artifacts[0].parts)) == (sent.id, a2a.TaskState.Completed,
                                                                      ["echo: remember me"])
    assert len(task.history) == 2
    assert texts(client.get_task(sent.id, 1).history[0].parts) == ["working"]


def test_a_running_task_can_be_cancelled(client):
    started = client.send_message(params_of(a2a.Part.text_part("long"), blocking=False))
    assert started.state in (a2a.TaskState.Submitted, a2a.TaskState.Working)
    cancelled = client.cancel_task(started.id)
    assert (cancelled.id, cancelled.state) == (started.id, a2a.TaskState.Canceled)
    assert client.get_task(started.id).state == a2a.TaskState.Canceled


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda client, done: client.get_task("no-such-task"), -32001),
        (lambda client, done: client.cancel_task("no-such-task"), -32001),
        (lambda client, done: client.cancel_task(done.id), -32002),
    ],
    ids=["get unknown", "cancel unknown", "cancel completed"],
)
def test_json_rpc_errors_carry_their_code(client, call, code):
    done = client.send_message("done")
    with pytest.raises(a2a.A2ARpcError) as raised:
        call(client, done)
    assert isinstance(raised.value, RuntimeError)
    assert raised.value.code == code
    assert f"with error {code}: " in str(raised.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda client: client.get_task(""), "task id is not empty"),
        (lambda client: client.cancel_task(""), "task id is not empty"),
        (lambda client: client.send_message(params_of(kind_part("audio"))), 'not "audio"'),
        (lambda client: client.send_message(params_of(kind_part("file"))), '"bytes" or "uri"'),
        (lambda client: client.send_message(b"\xff"), "not UTF-8"),
    ],
)
def test_requests_the_wire_cannot_carry_are_refused_before_sending(agent, call, message):
    client = a2a.A2AClient(agent.url)
    client.fetch_agent_card()
    before = len(agent.requests())
    with pytest.raises(ValueError, match=message):
        call(client)
    assert len(agent.requests()) == before


def kind_part(kind):
    part = a2a.Part()
    part.kind = kind
    return part


@pytest.mark.parametrize(
    "call",
    [
        lambda client: client.send_message(3),
        lambda client: client.send_message(None),
        lambda client: client.get_task("t", 2**31),
        lambda client: client.get_task("t", 1.5),
        lambda client: client.get_task(7),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(client, call):
    with pytest.raises(TypeError):
        call(client)
