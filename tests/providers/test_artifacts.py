"""Generated-artifact records and the artifact provider's execute bridge. The module makes no
provider itself: the scripted engine provider of _brindlax_testing (tests/native/testing_module/
test_artifacts.cpp) stands in for one that another component would hand out."""

import threading
import time

import pytest

import brindlax_engine as bx

Mode = bx.ArtifactExecutionMode
Status = bx.ArtifactOperationStatus


@pytest.fixture
def provider(engine_made):
    return engine_made.artifact_provider("scripted")


# -- enumerations


@pytest.mark.parametrize("enum, members", [
    (Mode, {"OneShot": 0, "Stream": 1, "LongRunning": 2}),
    (Status, {"Queued": 0, "Running": 1, "Succeeded": 2, "Failed": 3, "Cancelled": 4, "TimedOut": 5}),
    (bx.ArtifactEventKind, {"Progress": 0, "Artifact": 1, "State": 2}),
], ids=lambda value: getattr(value, "__name__", ""))
def test_enumerations_have_their_members_and_stay_in_their_class(enum, members):
    assert {name: int(member) for name, member in enum.__members__.items()} == members
    assert all(not hasattr(bx, name) for name in members if name not in ("Artifact",))
    assert enum(1) == list(enum.__members__.values())[1]
    with pytest.raises(TypeError):
        enum.__members__[next(iter(members))] + 1


# -- records


def test_an_artifact_built_empty_equals_one_built_from_defaults():
    made = [bx.Artifact(), bx.Artifact("", "", "", 0, {})]
    assert [(a.identity, a.uri, a.media_type, a.size_bytes, a.metadata) for a in made] == [("", "", "", 0, {})] * 2
    assert bx.Artifact(metadata=None).metadata is None
    full = bx.Artifact("img-1", "s3://bucket/img-1.png", "image/png", 2048, {"w": 64})
    assert (full.identity, full.uri, full.media_type, full.size_bytes, full.metadata) == (
        "img-1", "s3://bucket/img-1.png", "image/png", 2048, {"w": 64})


@pytest.mark.parametrize("value", [-1, 2**64, 1.5, None])
def test_an_artifact_refuses_a_size_no_unsigned_64_bit_field_holds(value):
    artifact = bx.Artifact(size_bytes=7)
    with pytest.raises(TypeError):
        artifact.size_bytes = value
    assert artifact.size_bytes == 7


def test_json_fields_read_as_new_objects():
    request = bx.ArtifactRequest(input={"prompt": "a cat"})
    first = request.input
    first["extra"] = True
    assert request.input == {"prompt": "a cat"} and request.input is not request.input


def test_a_poll_policy_takes_attempts_first_and_stores_values_unchecked():
    assert (bx.ArtifactPollPolicy().max_attempts, bx.ArtifactPollPolicy().interval_ms) == (60, 1000)
    assert (bx.ArtifactPollPolicy(3).max_attempts, bx.ArtifactPollPolicy(3).interval_ms) == (3, 1000)
    policy = bx.ArtifactPollPolicy(0, 0)
    policy.interval_ms = -1
    assert (policy.max_attempts, policy.interval_ms) == (0, -1)
    for refused in (2**32, -1, 2.0):
        with pytest.raises(TypeError):
            bx.ArtifactPollPolicy(refused)


def test_a_requests_poll_policy_reads_as_a_view_and_is_assigned_as_a_copy():
    request = bx.ArtifactRequest()
    assert (request.poll.max_attempts, request.poll.interval_ms) == (60, 1000)
    request.poll.max_attempts = 5
    assert request.poll.max_attempts == 5
    policy = bx.ArtifactPollPolicy(7, 10)
    request.poll = policy
    policy.max_attempts = 99
    assert request.poll.max_attempts == 7
    with pytest.raises(TypeError):
        request.poll = None


def test_a_request_holds_a_shared_cancel_token_only_when_given_one():
    request = bx.ArtifactRequest("draw", {}, Mode.Stream, "key-1", bx.ArtifactPollPolicy(2))
    assert (request.operation, request.mode, request.idempotency_key, request.poll.max_attempts) == (
        "draw", Mode.Stream, "key-1", 2)
    assert request.cancel_token is None
    token = bx.CancelToken()
    request.cancel_token = token
    assert request.cancel_token is token
    request.cancel_token = None
    assert request.cancel_token is None
    with pytest.raises(TypeError):
        request.mode = None


def test_an_operations_artifacts_read_as_copies_that_outlive_a_new_list():
    operation = bx.ArtifactOperation()
    assert (operation.status, operation.artifacts, operation.output) == (Status.Queued, [], {})
    operation.artifacts = (bx.Artifact(uri="a"), bx.Artifact(uri="b"))
    kept = operation.artifacts[0]
    operation.artifacts = []
    assert kept.uri == "a"
    operation.artifacts = [bx.Artifact(uri="c")]
    operation.artifacts[0].uri = "changed"
    assert operation.artifacts[0].uri == "c"


@pytest.mark.parametrize("value", ["text", [bx.Artifact(), 5], None])
def test_an_operation_refuses_anything_but_a_sequence_of_artifacts(value):
    operation = bx.ArtifactOperation()
    operation.artifacts = [bx.Artifact(uri="old")]
    with pytest.raises(TypeError):
        operation.artifacts = value
    assert [artifact.uri for artifact in operation.artifacts] == ["old"]


def test_an_events_artifact_is_copied_in_and_out():
    event = bx.ArtifactEvent()
    assert (event.kind, event.sequence, event.artifact, event.data) == (bx.ArtifactEventKind.Progress, 0, None, {})
    artifact = bx.Artifact(uri="a")
    event.artifact = artifact
    artifact.uri = "changed"
    kept = event.artifact
    event.artifact = None
    assert (kept.uri, event.artifact) == ("a", None)


@pytest.mark.parametrize("status, terminal, succeeded, failed", [
    (Status.Queued, False, False, False),
    (Status.Running, False, False, False),
    (Status.Succeeded, True, True, False),
    (Status.Failed, True, False, True),
    (Status.Cancelled, True, False, False),
    (Status.TimedOut, True, False, True),
])
def test_operation_queries(status, terminal, succeeded, failed):
    operation = bx.ArtifactOperation()
    operation.status = status
    assert (operation.terminal(), operation.succeeded(), operation.failed()) == (terminal, succeeded, failed)


def test_python_cannot_make_a_provider():
    class Mine(bx.ArtifactProvider):
        pass

    for cls in (bx.ArtifactProvider, Mine):
        with pytest.raises(TypeError):
            cls()


# -- execute


def request(mode=Mode.OneShot, poll=None, **script):
    made = bx.ArtifactRequest("draw", script, mode, "key-1", poll or bx.ArtifactPollPolicy(60, 1))
    return made


def test_a_one_shot_request_runs_once(provider):
    assert provider.get_name() == "scripted"
    operation = provider.execute(request(prompt="a cat"))
    assert (operation.status, operation.id, operation.error_code) == (Status.Succeeded, "op-1", "")
    assert [(a.identity, a.uri) for a in operation.artifacts] == [("artifact-of-draw", "memory://draw")]
    assert {key: operation.output[key] for key in ("operation", "input", "idempotency_key", "polls")} == {
        "operation": "draw", "input": {"prompt": "a cat"}, "idempotency_key": "key-1", "polls": 0}


@pytest.mark.parametrize("mode", [Mode.OneShot, Mode.Stream, Mode.LongRunning])
def test_a_failed_operation_is_returned_like_any_other(provider, mode):
    operation = provider.execute(request(mode, fail="quota_exceeded"))
    assert (operation.status, operation.error_code, operation.failed()) == (Status.Failed, "quota_exceeded", True)


@pytest.mark.parametrize("mode", [Mode.OneShot, Mode.Stream, Mode.LongRunning])
def test_an_exception_of_the_provider_reaches_the_caller(provider, mode):
    with pytest.raises(ValueError, match="scripted refusal"):
        provider.execute(request(mode, **{"throw": "scripted refusal"}))


def test_a_stream_returns_only_its_final_operation(provider):
    operation = provider.execute(request(Mode.Stream, events=3))
    assert (operation.status, operation.output["events"]) == (Status.Succeeded, 4)


def test_a_long_running_request_polls_until_the_operation_ends(provider):
    operation = provider.execute(request(Mode.LongRunning, polls=3))
    assert (operation.status, operation.output["polls"]) == (Status.Succeeded, 3)


@pytest.mark.parametrize("attempts", [0, 3])
def test_polling_stops_at_the_policys_attempts(provider, attempts):
    operation = provider.execute(request(Mode.LongRunning, bx.ArtifactPollPolicy(attempts, 1), polls=-1))
    assert (operation.status, operation.error_code, operation.output["polls"]) == (
        Status.TimedOut, "poll_timeout", attempts)
    assert operation.id == "op-1" and operation.failed()


@pytest.mark.parametrize("mode", [Mode.OneShot, Mode.Stream, Mode.LongRunning])
def test_a_request_cancelled_before_it_starts_never_starts(provider, mode):
    cancelled = request(mode)
    cancelled.cancel_token = bx.CancelToken()
    cancelled.cancel_token.cancel()
    operation = provider.execute(cancelled)
    assert (operation.status, operation.error_code, operation.id) == (Status.Cancelled, "cancelled", "")


def executed_in_a_thread(provider, running):
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.update(operation=provider.execute(running)))
    thread.start()
    time.sleep(0.2)  # let it start; the test holds whenever the cancel lands
    running.cancel_token.cancel()
    thread.join(timeout=60)
    assert not thread.is_alive()
    return outcome["operation"]


def test_cancelling_a_long_running_request_stops_the_wait_and_asks_the_provider_to_stop(provider):
    running = request(Mode.LongRunning, bx.ArtifactPollPolicy(1_000_000, 50), polls=-1)
    running.cancel_token = bx.CancelToken()
    operation = executed_in_a_thread(provider, running)
    assert (operation.status, operation.error_code) == (Status.Cancelled, "cancelled")
    assert operation.output["cancel_requested"] is True and operation.id == "op-1"


def test_cancelling_a_stream_stops_it_between_events(provider):
    running = request(Mode.Stream, events=1_000_000, delay_ms=5)
    running.cancel_token = bx.CancelToken()
    operation = executed_in_a_thread(provider, running)
    assert (operation.status, operation.error_code, operation.id) == (Status.Cancelled, "cancelled", "op-1")


def test_execute_refuses_anything_but_a_request(provider):
    with pytest.raises(TypeError):
        provider.execute(None)
