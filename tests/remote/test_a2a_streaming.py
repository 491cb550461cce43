"""Streamed sends: the events reach the Python callback in order, and what the callback returns
or raises decides how the stream goes on, against agents of both SDK releases."""

import re
import threading

import pytest

from brindlax_engine import a2a

Type = a2a.StreamEvent.Type


def collect(events):
    return lambda event: events.append(event)


def test_events_arrive_in_order_and_the_final_task_is_returned(client):
    events = []
    task = client.send_message_stream("stream me", collect(events))
    assert [event.type for event in events] == [Type.Task, Type.StatusUpdate, Type.ArtifactUpdate,
                                                Type.StatusUpdate]
    assert [event.is_final() for event in events] == [False, False, False, True]
    submitted, working, artifact, completed = events
    assert submitted.task.state == a2a.TaskState.Submitted
    assert working.status_update.status.state == a2a.TaskState.Working
    assert working.status_update.final is False
    assert [part.text for part in artifact.artifact_update.artifact.parts] == ["echo: stream me"]
    assert completed.status_update.status.state == a2a.TaskState.Completed
    assert completed.status_update.final is True
    assert {event.status_update.task_id for event in (working, completed)} == {task.id}
    assert (task.state, [part.text for part in task.artifacts[0].parts]) == (a2a.TaskState.Completed,
                                                                              ["echo: stream me"])
    assert [part.text for message in task.history for part in message.parts] == ["stream me", "working"]


def test_events_are_owned_snapshots(client):
    events = []
    client.send_message_stream("keep these", collect(events))
    first = events[0]
    assert (first.status_update, first.artifact_update) == (None, None)
    assert first.task is not first.task and first.task.id == first.task.id
    assert events[2].artifact_update.task_id == events[0].task.id  # still readable afterwards


def test_appended_artifact_chunks_are_joined(client):
    events = []
    task = client.send_message_stream("chunks", collect(events))
    chunks = [event.artifact_update for event in events if event.type == Type.ArtifactUpdate]
    assert [(chunk.append, chunk.last_chunk) for chunk in chunks] == [(False, False), (True, True)]
    [artifact] = task.artifacts
    assert (artifact.artifact_id, [part.text for part in artifact.parts]) == ("chunked", ["first ", "second"])


def test_a_message_answer_arrives_as_one_final_task_event(client):
    events = []
    task = client.send_message_stream("message: at once", collect(events))
    [event] = events
    assert (event.type, event.is_final(), event.task.state) == (Type.Task, True, a2a.TaskState.Completed)
    assert [part.text for part in task.status.message.parts] == ["at once"]


@pytest.mark.parametrize("stream_the_question", [False, True], ids=["asked by send", "asked by stream"])
def test_a_continuation_that_opens_with_the_waiting_task_streams_on_to_its_end(client, stream_the_question):
    if stream_the_question:
        asked = client.send_message_stream("greet", lambda event: False)
    else:
        asked = client.send_message("greet")
    assert asked.state == a2a.TaskState.InputRequired
    events = []
    task = client.send_message_stream("Bo", collect(events), asked.id, asked.context_id)
    assert [event.type for event in events] == [Type.Task, Type.StatusUpdate, Type.ArtifactUpdate,
                                                Type.StatusUpdate]
    assert events[0].task.state == a2a.TaskState.InputRequired
    assert (task.id, task.state) == (asked.id, a2a.TaskState.Completed)
    assert [part.text for part in task.artifacts[0].parts] == ["Hello, Bo"]
    assert client.get_task(task.id).state == a2a.TaskState.Completed


def test_an_answer_sent_to_a_waiting_task_completes_it(client):
    asked = client.send_message("greet")
    task = client.send_message("Bo", asked.id, asked.context_id)
    assert (task.id, task.state) == (asked.id, a2a.TaskState.Completed)
    assert [part.text for part in task.artifacts[0].parts] == ["Hello, Bo"]


@pytest.mark.parametrize("answer", [True, 1], ids=repr)
def test_a_true_answer_stops_the_stream(client, answer):
    events = []

    def first_only(event):
        events.append(event)
        return answer

    task = client.send_message_stream("stop early", first_only)
    assert len(events) == 1
    assert (task.id, task.state) == (events[0].task.id, a2a.TaskState.Submitted)


@pytest.mark.parametrize("answer", [None, False, 0], ids=repr)
def test_a_false_answer_goes_on(client, answer):
    events = []

    def on_event(event):
        events.append(event)
        return answer

    client.send_message_stream("go on", on_event)
    assert len(events) == 4


@pytest.mark.parametrize("answer", [[], ""], ids=repr)
def test_an_answer_without_truth_is_an_error(client, answer):
    refusal = (f"Unable to cast Python instance of type {type(answer)!r}: the stream callback returned "
               f"{type(answer).__name__}; it must return a bool or None")
    with pytest.raises(RuntimeError, match=f"^{re.escape(refusal)}$"):
        client.send_message_stream("no truth", lambda event: answer)


def test_an_exception_in_the_callback_stops_the_stream_and_reaches_the_caller(client):
    raised = KeyError("missing")

    def failing(event):
        raise raised

    with pytest.raises(KeyError) as caught:
        client.send_message_stream("fail", failing)
    assert caught.value is raised


def test_the_callback_must_be_callable_and_nothing_is_sent_otherwise(agent, client):
    client.fetch_agent_card()
    before = len(agent.requests())
    for not_callable in (None, "text", 3):
        with pytest.raises(TypeError):
            client.send_message_stream("hello", not_callable)
    assert len(agent.requests()) == before


def test_params_form_streams_into_the_given_context(client):
    first = client.send_message("first")
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("again")]
    params.message.context_id = first.context_id
    events = []
    task = client.send_message_stream(params, collect(events))
    assert task.context_id == first.context_id and events[-1].is_final()


def test_the_callback_runs_on_the_calling_thread(client):
    threads = set()
    client.send_message_stream("where", lambda event: threads.add(threading.get_ident()))
    assert threads == {threading.get_ident()}
