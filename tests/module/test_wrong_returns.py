"""Python code the engine calls back (a store's method, a provider's, a host resolver) that
returns a value of another type, and values of another type handed to the engine: the call fails
with the error it always did, whose text says in Python's terms what returned or was given which
type, and what it must be, never a C++ type name."""

import pytest

import brindlax_engine as bx
from fixtures.graphs import END, START, definition
from fixtures.programs import javascript, program_registry
from fixtures.provider_requests import request_for

CPP_NAMES = ("std::", "C++", "basic_string", "brindlax::")


def subclass_of(base, *arguments, **methods):
    return type("Subclass", (base,), methods)(*arguments)


def resolved_by(resolve):
    transport = bx.ProviderTransportOptions()
    transport.resolve = resolve
    return transport.resolve("api.example.com")


def checkpoint_store_call(method, *arguments, answer):
    store = subclass_of(bx.CheckpointStore, **{method: lambda self, *given: answer})
    return getattr(bx.CheckpointStore, method)(store, *arguments)


def store_call(method, *arguments, answer):
    store = subclass_of(bx.Store, **{method: lambda self, *given: answer})
    return getattr(bx.Store, method)(store, *arguments)


WRONG_RETURNS = {
    "checkpoint store load_latest": (
        lambda native: checkpoint_store_call("load_latest", "t", answer={"id": "x"}),
        "load_latest returned dict: load_latest must return a Checkpoint or None"),
    "checkpoint store load_by_id": (
        lambda native: checkpoint_store_call("load_by_id", "c", answer="x"),
        "load_by_id returned str: load_by_id must return a Checkpoint or None"),
    "checkpoint store list": (
        lambda native: checkpoint_store_call("list", "t", answer=[bx.Checkpoint(), "b"]),
        "list returned list: list must return a list of Checkpoint"),
    "checkpoint store get_writes": (
        lambda native: checkpoint_store_call("get_writes", "t", "c", answer="ab"),
        "get_writes returned str: get_writes must return a list of PendingWrite"),
    "checkpoint store requires_managed_budget": (
        lambda native: checkpoint_store_call("requires_managed_budget", "t", answer="yes"),
        "requires_managed_budget returned str: requires_managed_budget must return a bool"),
    "store get": (
        lambda native: store_call("get", ["users"], "k", answer={"key": "k"}),
        "get returned dict: get must return a StoreItem or None"),
    "store search": (
        lambda native: store_call("search", ["users"], 10, answer="items"),
        "search returned str: search must return a list of StoreItem"),
    "store list_namespaces": (
        lambda native: store_call("list_namespaces", [], answer=["users", "u1"]),
        "list_namespaces returned list: list_namespaces must return a list of namespaces, each a list of str"),
    "provider get_name": (
        lambda native: bx.Provider.get_name(subclass_of(bx.Provider, "f", get_name=lambda self: 42)),
        "get_name returned int: get_name must return str, bytes or bytearray"),
    "provider prepare": (
        lambda native: subclass_of(bx.Provider, "f", prepare=lambda self, request: 42).invoke(
            request_for(native, "hi")),
        "prepare returned int: prepare must return a PreparedProviderRequest"),
    "host resolver": (
        lambda native: resolved_by(lambda host: "127.0.0.1"),
        "resolve returned str: resolve must return a list of str, bytes or bytearray"),
}


@pytest.mark.parametrize("call, text", WRONG_RETURNS.values(), ids=WRONG_RETURNS.keys())
def test_a_wrong_return_fails_as_before_saying_what_returned_what(engine_made, call, text):
    with pytest.raises(RuntimeError) as raised:
        call(engine_made.test_provider("echo"))
    assert type(raised.value) is RuntimeError  # pybind11's cast error, as before
    assert str(raised.value) == text
    assert not any(part in text for part in CPP_NAMES)


def engine():
    return bx.GraphEngine.compile(definition({}, [(START, END)], {"log": {"reducer": "append"}}), bx.NodeContext(),
                                  bx.InMemoryCheckpointStore(), bx.GraphRegistry())


def compiled_with(**arguments):
    arguments = {"ctx": bx.NodeContext(), **arguments}
    return bx.GraphEngine.compile(definition({}, [(START, END)]), registry=bx.GraphRegistry(), **arguments)


def written(channel, value, **mode):
    """A write that is no ChannelWrite, as update_state takes it."""
    return type("Write", (), {"channel": channel, "value": value, **mode})()


WRONG_VALUES = {
    "compile ctx": (lambda: compiled_with(ctx=42), "ctx is int: ctx must be a NodeContext"),
    "compile store": (lambda: compiled_with(store="x"), "store is str: store must be a CheckpointStore or None"),
    "set_checkpoint_store": (lambda: engine().set_checkpoint_store(42),
                             "store is int: store must be a CheckpointStore or None"),
    "set_store": (lambda: engine().set_store(42), "store is int: store must be a Store or None"),
    "set_store on no engine": (lambda: bx.GraphEngine.set_store(object(), bx.InMemoryStore()),
                               "self is object: self must be a GraphEngine"),
    "diagnostics of no report": (lambda: bx.ValidationReport.diagnostics.fget(object()),
                                 "self is object: self must be a ValidationReport"),
    "tools of no page": (lambda: bx.mcp.ListToolsPage.tools.fget(object()),
                         "self is object: self must be a ListToolsPage"),
    "run metadata": (lambda: engine().run(bx.RunConfig(), 42), "metadata is int: metadata must be a RunMetadata or None"),
    "node result command": (lambda: bx.NodeResult(command=1), "command is int: command must be a Command or None"),
    "node context provider": (lambda: bx.NodeContext(provider=42), "provider is int: provider must be a Provider or None"),
    "update_state channel": (lambda: engine().update_state("t", [written(7, 1)]), "channel is int: channel must be str"),
    "update_state mode": (lambda: engine().update_state("t", [written("log", 1, mode=1)]),
                          "mode is int: mode must be a ChannelWrite.Mode"),
    "list item": (lambda: bx.ChatMessageList([bx.ChatMessage(), 42]), "item is int: item must be a ChatMessage"),
    "program compile budget": (
        lambda: bx.ProgramCompiler(program_registry()).compile(javascript("p.js", "1"), 42),
        "budget is int: budget must be a ProgramRunBudget or None"),
}


@pytest.mark.parametrize("call, text", WRONG_VALUES.values(), ids=WRONG_VALUES.keys())
def test_a_value_of_another_type_fails_as_before_saying_what_was_given(call, text):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert type(raised.value) is RuntimeError  # pybind11's cast error, as before
    assert str(raised.value) == text
    assert not any(part in text for part in CPP_NAMES)
