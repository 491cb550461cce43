"""The task a streamed send assembles from the events of an agent no SDK plays
(tests/fixtures/mcp_scripted_servers.py serves them): a message or artifact id seen again merges
into what the task holds, and only what the task holds is bounded, never the stream's length."""

import json

import pytest

from brindlax_engine import a2a
from fixtures.mcp_scripted_servers import Reply, ScriptedHttpServer

Type = a2a.StreamEvent.Type
MiB = 1 << 20


def message(message_id, text):
    return {"messageId": message_id, "role": "ROLE_AGENT", "parts": [{"text": text}]}


def status(message_id=None, text="", state="TASK_STATE_WORKING"):
    update = {"taskId": "t-1", "contextId": "c-1", "status": {"state": state}}
    if message_id is not None:
        update["status"]["message"] = message(message_id, text)
    return {"statusUpdate": update}


def artifact(artifact_id, text, append=False):
    return {"artifactUpdate": {"taskId": "t-1", "contextId": "c-1", "append": append,
                               "artifact": {"artifactId": artifact_id, "parts": [{"text": text}]}}}


def task(history, artifacts, state="TASK_STATE_WORKING"):
    return {"task": {"id": "t-1", "contextId": "c-1", "status": {"state": state},
                     "history": [message(*entry) for entry in history],
                     "artifacts": [{"artifactId": artifact_id, "parts": [{"text": text}]}
                                   for artifact_id, text in artifacts]}}


def event_bytes(request_id, result):
    return f"data: {json.dumps({'jsonrpc': '2.0', 'id': request_id, 'result': result})}\n\n".encode()


def streamed(*results):
    """An agent that answers every streamed send with these results, each an event."""

    def answer(message_sent, headers):
        return Reply([event_bytes(message_sent["id"], result) for result in results],
                     content_type="text/event-stream")

    return answer


def stream_from(answer, on_event=lambda event: False):
    with ScriptedHttpServer(answer, path="/") as server:
        client = a2a.A2AClient(server.url)
        client.set_timeout(30)
        return client.send_message_stream("hello", on_event)


def texts(records):
    return [(record.message_id if isinstance(record, a2a.Message) else record.artifact_id,
             [part.text for part in record.parts]) for record in records]


def test_messages_and_artifacts_seen_again_merge_into_the_task():
    completed = stream_from(streamed(
        status("m-1", "one"),
        status("m-1", "one again"),  # the history keeps the first message of an id
        artifact("a", "a1"),
        artifact("b", "b1"),
        artifact("a", "a2", append=True),
        artifact("b", "b2"),  # not appended: replaces b where it stands
        status("m-2", "two"),
        status(),
        artifact("c", "c1", append=True),  # nothing to append to: starts c
        status("m-2", "done", state="TASK_STATE_COMPLETED"),
    ))
    assert completed.state == a2a.TaskState.Completed
    assert [part.text for part in completed.status.message.parts] == ["done"]
    assert texts(completed.history)[1:] == [("m-1", ["one"]), ("m-2", ["two"])]
    assert texts(completed.artifacts) == [("a", ["a1", "a2"]), ("b", ["b2"]), ("c", ["c1"])]


def test_a_whole_task_replaces_what_the_events_before_it_made():
    completed = stream_from(streamed(
        status("m-1", "one"),
        artifact("a", "a1"),
        task([("m-0", "zero"), ("m-2", "two")], [("b", "b1")]),
        status("m-1", "one, anew"),  # no longer in the history
        status("m-2", "two again"),
        artifact("a", "a2", append=True),  # no longer among the artifacts: starts a again
        artifact("b", "b2", append=True),
        status(state="TASK_STATE_COMPLETED"),
    ))
    assert texts(completed.history) == [("m-0", ["zero"]), ("m-2", ["two"]), ("m-1", ["one, anew"])]
    assert texts(completed.artifacts) == [("b", ["b1", "b2"]), ("a", ["a2"])]


def test_a_stream_longer_than_any_bound_on_what_the_client_holds_is_read_to_its_end():
    """A long task holds its one status however long it runs: over 1 GiB of stream, status updates
    with comments of 10 MiB (a bound on one event reads them) between them."""
    def answer(message_sent, headers):
        again = event_bytes(message_sent["id"], status("m-1", "working")) + b": " + b"x" * (10 * MiB) + b"\n"
        done = event_bytes(message_sent["id"], status("m-1", "", state="TASK_STATE_COMPLETED"))
        return Reply([again] * 104 + [done], content_type="text/event-stream")

    events = []
    completed = stream_from(answer, lambda event: events.append(event.type) and False)
    assert (len(events), completed.state) == (105, a2a.TaskState.Completed)
    assert texts(completed.history[1:]) == [("m-1", ["working"])]


@pytest.mark.parametrize("reply, expected", [
    (lambda request_id, result: Reply([event_bytes(request_id, result)], content_type="text/event-stream"),
     "The event stream sent a line longer than the limit of 16777216 bytes"),
    (lambda request_id, result: Reply.json({"jsonrpc": "2.0", "id": request_id, "result": result}),
     "the agent's answer is larger than 16777216 bytes"),
], ids=["one event", "a whole answer"])
def test_an_answer_past_its_bound_fails(reply, expected):
    with pytest.raises(RuntimeError) as raised:
        stream_from(lambda message_sent, headers: reply(message_sent["id"], status("m-1", "x" * (16 * MiB))))
    assert str(raised.value).endswith(expected)
