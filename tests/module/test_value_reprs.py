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


# Objects that do work or look into a live engine rather than hold a value: they keep Python's
# default repr, as Python's own files, sockets and locks show only what they are.
SERVICES = {
    # engines, registries and the things that build them
    "GraphEngine", "GraphRegistry", "ConditionRegistry", "ReducerRegistry", "NodeFactory",
    "ProgramCompiler", "ProgramRegistryBuilder", "ToolExecutionPolicyRegistry",
    # stores and archives
    "Store", "InMemoryStore", "CheckpointStore", "InMemoryCheckpointStore", "SqliteCheckpointStore",
    "PostgresCheckpointStore", "ContextStore", "InMemoryContextStore", "SQLiteContextStore",
    "DurableContextStore", "ProviderDispatchReceiptStore", "InMemoryProviderDispatchReceiptStore",
    "SQLiteProviderDispatchReceiptStore", "DurableProviderDispatchReceiptStore", "NativeArchive",
    # providers, tools, clients and hosts
    "Provider", "SchemaProvider", "ControlledProvider", "OpenInferenceProvider", "ArtifactProvider",
    "ProviderRuntimePolicy", "PreparedProviderRequest", "Tool", "MCPClient", "MCPTool", "A2AClient",
    "LocalProgramHost",
    # runtimes, controllers and live tallies
    "HookRuntime", "StrictRuntimeProfile", "RuntimeInterpositionController", "RuntimeTurnAssembler",
    "ToolExecutionController", "CancelToken", "UsageAccumulator", "ProviderBudgetAuthority",
    "ProviderOutcomes", "ProviderLoopHistory",
    # views over the state of a running graph
    "GraphState", "RunContext", "NodeInput",
}


def module_classes():
    from brindlax_engine import _brindlax, mcp

    seen = {}
    for module in (_brindlax, a2a, mcp):
        for name, cls in vars(module).items():
            if isinstance(cls, type) and not issubclass(cls, BaseException) and cls not in seen:
                seen[cls] = f"{module.__name__.rsplit('.', 1)[-1]}.{name}"
    return sorted(seen.items(), key=lambda item: item[1])


def own_repr(cls):
    return next((c.__dict__["__repr__"] for c in cls.__mro__ if "__repr__" in c.__dict__), None)


VALUE_CLASSES = [(cls, name) for cls, name in module_classes() if cls.__name__ not in SERVICES]


@pytest.mark.parametrize("cls", [cls for cls, _ in VALUE_CLASSES], ids=[name for _, name in VALUE_CLASSES])
def test_every_value_class_has_a_repr_of_its_own(cls):
    assert own_repr(cls) is not object.__repr__, f"{cls.__qualname__} prints as <... object at 0x...>"
    try:
        value = cls()
    except TypeError:
        return  # made only by the engine; the class-level check above is what can be done
    text = repr(value)  # some keep a form of their own, such as <StoreItem /ns/key>
    assert not DEFAULT_REPR.search(text), text


def test_the_service_list_names_only_classes_of_the_module():
    assert SERVICES <= {cls.__name__ for cls, _ in module_classes()}


def runtime_options_with_key():
    options = bx.ProviderRuntimeOptions()
    options.api_key = "sk-live-secret"
    return options


def mcp_config_with_token():
    from brindlax_engine import mcp

    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer tok-secret")]
    return config


@pytest.mark.parametrize("make", [runtime_options_with_key, mcp_config_with_token])
def test_a_repr_never_shows_a_secret(make):
    text = repr(make())
    assert "secret" not in text and not DEFAULT_REPR.search(text), text
