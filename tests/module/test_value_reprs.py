"""Values print what they hold, as Python's own records do: `Name(field=value, ...)`, each field
shown by its own repr, nothing secret among them."""

import re

import pytest

import brindlax_engine as bx
from brindlax_engine import a2a
from fixtures.programs import HELLO, admitted, host_registry

DEFAULT_REPR = re.compile(r"<\S+ object at 0x[0-9a-f]+>")


def program_version():
    host = bx.LocalProgramHost(host_registry(), "team-a", bx.ProgramRunBudget())
    return admitted(host, HELLO.replace("program_test_echo", "host_test_echo"))


# (what to make, given the engine_made fixture, and what its repr shows)
VALUES = [
    (lambda made: bx.ToolCall("c1", "search", "{}"), "ToolCall(id='c1', name='search', arguments='{}')"),
    (lambda made: bx.ChatMessage(role="user", content="hi"),
     "ChatMessage(role='user', content='hi', tool_calls=ToolCallList([]))"),
    (lambda made: bx.ChatTool(name="search", description="finds"), "ChatTool(name='search', description='finds')"),
    (lambda made: bx.Send("worker", {"n": 1}), "Send(target_node='worker', input={'n': 1})"),
    (lambda made: bx.Command("next", [bx.ChannelWrite("a", 1)]),
     "Command(goto_node='next', updates=ChannelWriteList([<ChannelWrite channel=a>]))"),
    (lambda made: bx.GraphEvent(), "GraphEvent(type=<Type.NODE_START: 0>, node_name='', data=None)"),
    (lambda made: bx.NodeResult(), "NodeResult(writes=ChannelWriteList([]), command=None, sends=SendList([]))"),
    (lambda made: bx.RetryPolicy(), "RetryPolicy(max_retries="),
    (lambda made: bx.Text("hello"), "Text(value='hello')"),
    (lambda made: bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("hi")]),
     "ProviderMessage(id='', role=<ProviderRole.User: 2>, parts=[Text(value='hi')])"),
    (lambda made: made.usage(input_total=made.count(3)).input_total, "UsageCount(value=3, evidence="),
    (lambda made: made.usage(input_total=made.count(3), output_total=made.count(5)), "ProviderUsage(input_total=UsageCount(value=3"),
    (lambda made: made.error(bx.ProviderErrorKind.Transport, safe_message="reset", http_status=503),
     "ProviderError(kind=<ProviderErrorKind.Transport: "),
    (lambda made: made.run_result(output='{"answer": 42}', execution_trace=["a"]), "RunResult(status="),
    (lambda made: bx.ProgramRunBudget(), "ProgramRunBudget(wall_time_ms="),
    (lambda made: program_version(), "ProgramVersion(id='"),
    (lambda made: a2a.Message(), "Message(message_id='', role="),
    (lambda made: a2a.TaskStatus(), "TaskStatus(state=<TaskState."),
]


@pytest.mark.parametrize("make, shown", VALUES, ids=[shown.split("(")[0] for _, shown in VALUES])
def test_a_value_shows_what_it_holds(engine_made, make, shown):
    text = repr(make(engine_made))
    assert text.startswith(shown) and text.endswith(")")
    assert not DEFAULT_REPR.search(text), text


def test_a_bound_list_shows_its_elements():
    assert repr(bx.ToolCallList([bx.ToolCall("c1", "a", "{}")])) == "ToolCallList([ToolCall(id='c1', name='a', arguments='{}')])"
