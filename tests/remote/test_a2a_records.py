"""The A2A value records as Python builds and reads them: defaults, which members are copies
and which are views, and how they refuse values of the wrong type."""

import pytest

from brindlax_engine import a2a

AgentCard, AgentInterface, Artifact = a2a.AgentCard, a2a.AgentInterface, a2a.Artifact
Message, MessageSendConfiguration, MessageSendParams = a2a.Message, a2a.MessageSendConfiguration, a2a.MessageSendParams
Part, Role, Task, TaskState, TaskStatus, WireDialect = a2a.Part, a2a.Role, a2a.Task, a2a.TaskState, a2a.TaskStatus, a2a.WireDialect


def text_part(text):
    return Part.text_part(text)


@pytest.mark.parametrize(
    "scope, enum, members",
    [
        (a2a, WireDialect, ["V0_3", "V1_0"]),
        (
            a2a,
            TaskState,
            ["Submitted", "Working", "InputRequired", "Completed", "Canceled", "Failed", "Rejected",
             "AuthRequired", "Unknown"],
        ),
        (a2a, Role, ["User", "Agent"]),
        (a2a.StreamEvent, a2a.StreamEvent.Type, ["StatusUpdate", "ArtifactUpdate", "Task"]),
    ],
)
def test_enums_number_their_members_from_zero_and_keep_them_inside(scope, enum, members):
    assert [enum(value).name for value in range(len(members))] == members
    assert not any(hasattr(scope, member) for member in members if member != "Task")


def test_submodule_is_importable_by_its_name():
    import sys

    assert sys.modules[a2a.__name__] is a2a
    assert a2a.__doc__ == "Native A2A JSON-RPC discovery, tasks and streaming over HTTP."


def test_enum_fields_refuse_plain_ints():
    message = Message()
    with pytest.raises(TypeError):
        message.role = 1
    assert message.role == Role.User


def test_message_defaults_and_empty_means_absent_ids():
    message = Message()
    assert (message.message_id, message.role, message.parts) == ("", Role.User, [])
    assert (message.task_id, message.context_id) == ("", "")
    assert (message.reference_task_ids, message.extensions, message.metadata) == ([], [], None)
    message.task_id = "t-1"
    assert message.task_id == "t-1"
    message.task_id = ""
    assert message.task_id == ""


def test_role_reads_as_a_view_of_the_message():
    message = Message()
    role = message.role
    message.role = Role.Agent
    assert role == Role.Agent


def test_artifact_optional_texts_read_none_when_absent():
    artifact = Artifact()
    assert (artifact.name, artifact.description) == (None, None)
    artifact.name, artifact.description = "report", "the report"
    assert (artifact.name, artifact.description) == ("report", "the report")
    artifact.name = None
    assert artifact.name is None


@pytest.mark.parametrize("owner, member", [(Message, "parts"), (Artifact, "parts")])
def test_part_lists_are_copies_assigned_whole(owner, member):
    record = owner()
    getattr(record, member).append(text_part("lost"))
    assert getattr(record, member) == []

    first, second = text_part("a"), text_part("b")
    setattr(record, member, [first, second])
    read = getattr(record, member)
    assert [part.text for part in read] == ["a", "b"]
    assert read[0] is not first

    read[0].text = "changed"
    assert getattr(record, member)[0].text == "a"
    setattr(record, member, read)
    assert getattr(record, member)[0].text == "changed"

    setattr(record, member, (text_part("tuple"),))
    assert [part.text for part in getattr(record, member)] == ["tuple"]


@pytest.mark.parametrize("value", [[Part(), "not a part"], "text", None])
def test_part_lists_refuse_other_values_and_keep_theirs(value):
    message = Message()
    message.parts = [text_part("kept")]
    with pytest.raises(TypeError):
        message.parts = value
    assert [part.text for part in message.parts] == ["kept"]


def test_task_lists_hold_copies_of_their_records():
    task = Task()
    reply = Message()
    reply.message_id = "m-1"
    artifact = Artifact()
    artifact.artifact_id = "a-1"
    task.history = [reply]
    task.artifacts = [artifact]
    reply.message_id = "changed"
    assert [m.message_id for m in task.history] == ["m-1"]
    assert [a.artifact_id for a in task.artifacts] == ["a-1"]
    with pytest.raises(TypeError):
        task.history = [artifact]


def test_task_status_is_a_view_that_keeps_the_task_alive():
    task = Task()
    status = task.status
    status.state = TaskState.Completed
    assert task.state == TaskState.Completed
    del task
    assert status.state == TaskState.Completed
    with pytest.raises(AttributeError):
        Task().state = TaskState.Working


def test_assigning_a_status_copies_it_in():
    task, status = Task(), TaskStatus()
    status.state = TaskState.Failed
    task.status = status
    status.state = TaskState.Working
    assert task.state == TaskState.Failed


def test_status_message_is_an_optional_copy():
    status = TaskStatus()
    assert (status.message, status.timestamp) == (None, None)
    message = Message()
    message.message_id = "m-1"
    status.message = message
    message.message_id = "changed"
    assert status.message.message_id == "m-1"
    status.message.message_id = "also lost"
    assert status.message.message_id == "m-1"
    status.message = None
    assert status.message is None


def test_json_members_read_new_objects():
    part = Part()
    assert (part.file, part.data, part.metadata) == (None, None, None)
    part.metadata = {"source": "test", "n": 3}
    read = part.metadata
    assert read == {"source": "test", "n": 3}
    read["n"] = 4
    assert part.metadata["n"] == 3


def test_text_members_take_bytes_and_read_strict_utf8():
    part = Part()
    part.text = b"caf\xc3\xa9"
    assert part.text == "café"
    part.text = bytearray(b"raw")
    assert part.text == "raw"
    part.text = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        part.text


def test_text_part_makes_a_text_part():
    part = Part.text_part(text="hello")
    assert (part.kind, part.text) == ("text", "hello")
    with pytest.raises(TypeError):
        Part.text_part(3)


def repr_of(kind, text):
    part = Part()
    part.kind, part.text = kind, text
    return repr(part)


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        ("", "", "<a2a.Part kind=>"),
        ("data", "hidden", "<a2a.Part kind=data>"),
        ("text", 'say "hi"', '<a2a.Part kind=text text="say "hi"">'),
        ("text", "x" * 40, '<a2a.Part kind=text text="' + "x" * 40 + '">'),
        ("text", "x" * 41, '<a2a.Part kind=text text="' + "x" * 40 + '...">'),
        # the 40-byte cut falls inside "é": the repr ends before the whole character
        ("text", "x" * 39 + "é" + "y", '<a2a.Part kind=text text="' + "x" * 39 + '...">'),
    ],
)
def test_part_repr(kind, text, expected):
    assert repr_of(kind, text) == expected


def test_part_repr_never_fails_on_bytes_that_are_not_utf8():
    assert repr_of("text", b"ok\xff") == '<a2a.Part kind=text text="ok\ufffd">'


def test_task_repr_names_its_state():
    task = Task()
    task.id = "t-7"
    task.status.state = TaskState.InputRequired
    assert repr(task) == "<a2a.Task id=t-7 state=input-required>"


def test_a_new_agent_card_is_empty_and_read_only():
    card = AgentCard()
    assert card.preferred_transport == "JSONRPC"
    assert (card.skills, card.supported_interfaces, card.raw) == ([], [], None)
    assert (card.streaming, card.extended_card, card.supports_authenticated_extended) == (False, False, False)
    assert repr(card) == "<a2a.AgentCard name= url= skills=[0]>"
    members = ["name", "description", "url", "version", "protocol_version", "preferred_transport",
               "default_input_modes", "default_output_modes", "streaming", "push_notifications",
               "extended_card", "supports_authenticated_extended", "supported_interfaces", "skills", "raw"]
    for member in members:
        with pytest.raises(AttributeError):
            setattr(card, member, getattr(card, member))


def test_agent_interface_is_four_texts():
    interface = AgentInterface()
    names = ("url", "protocol_binding", "protocol_version", "tenant")
    assert [getattr(interface, name) for name in names] == [""] * 4
    interface.protocol_binding = "JSONRPC"
    assert interface.protocol_binding == "JSONRPC"


@pytest.mark.parametrize(
    "cls",
    [Part, Message, Artifact, TaskStatus, Task, AgentInterface, AgentCard, MessageSendConfiguration,
     MessageSendParams],
)
def test_records_are_built_by_assignment_only(cls):
    with pytest.raises(TypeError):
        cls("x")
    with pytest.raises(AttributeError):
        cls().not_a_member = 1


@pytest.mark.parametrize("name", ["TaskStatusUpdateEvent", "TaskArtifactUpdateEvent", "StreamEvent"])
def test_event_records_come_only_from_the_client(name):
    with pytest.raises(TypeError, match=f"^{a2a.__name__}.{name}: No constructor defined!$"):
        getattr(a2a, name)()


def test_send_params_defaults():
    params = MessageSendParams()
    assert (params.message.message_id, params.message.role, params.message.parts) == ("", Role.User, [])
    assert (params.configuration, params.metadata) == (None, None)


def test_send_params_message_is_a_view():
    params = MessageSendParams()
    params.message.parts = [text_part("hello")]
    assert [part.text for part in params.message.parts] == ["hello"]


def test_send_configuration_is_an_optional_copy():
    params = MessageSendParams()
    configuration = MessageSendConfiguration()
    assert (configuration.accepted_output_modes, configuration.blocking, configuration.history_length) == (
        [], None, None)
    params.configuration = configuration
    params.configuration.blocking = False
    assert params.configuration.blocking is None
    configuration.blocking = False
    params.configuration = configuration
    assert params.configuration.blocking is False
    params.configuration = None
    assert params.configuration is None


@pytest.mark.parametrize("value, accepted", [(-1, True), (2**31 - 1, True), (2**31, False), (1.0, False)])
def test_history_length_is_a_signed_32_bit_int(value, accepted):
    configuration = MessageSendConfiguration()
    if accepted:
        configuration.history_length = value
        assert configuration.history_length == value
        configuration.history_length = None
        assert configuration.history_length is None
    else:
        with pytest.raises(TypeError):
            configuration.history_length = value
        assert configuration.history_length is None
