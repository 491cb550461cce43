"""Python code the engine calls back (a store's method, a provider's, a host resolver, a tool's)
that returns a value of another type, and values of another type handed to the engine: the call
fails with pybind11's cast error, a RuntimeError whose text begins as pybind11's does ("Unable to
cast Python instance of type <class 'dict'>") and goes on to say in Python's terms what returned or
was given which type and what it must be, never a C++ type name."""

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr
from fixtures.graphs import END, START, definition
from fixtures.programs import javascript, program_registry
from fixtures.provider_requests import request_for
from fixtures.python_tools import Tool, call, dispatch

CPP_NAMES = ("std::", "C++", "basic_string", "brindlax::", "to C++ type")


def cast_failure(wrong_type, reason):
    """pybind11's beginning, naming the Python type as repr() does, then the reason."""
    return f"Unable to cast Python instance of type {wrong_type!r}: {reason}"


def assert_cast_failure(raised, wrong_type, reason):
    assert type(raised.value) is RuntimeError  # pybind11's cast error
    assert str(raised.value) == cast_failure(wrong_type, reason)
    assert not any(part in str(raised.value) for part in CPP_NAMES)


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


def journaled_on_an_engine_thread(testing, method, answer):
    """The engine journals one dispatch, from a thread of its own, in a Python store whose `method`
    answers `answer`."""
    store = subclass_of(cr.DictReceiptStore, **{method: lambda self, *given: answer})
    receipt = cr.dispatch_receipt()
    return testing.journal_on_engine_thread(store, receipt, cr.outcome_receipt(receipt))


WRONG_RETURNS = {
    "checkpoint store load_latest": (
        lambda testing: checkpoint_store_call("load_latest", "t", answer={"id": "x"}),
        dict, "load_latest returned dict; it must return a Checkpoint or None"),
    "checkpoint store load_by_id": (
        lambda testing: checkpoint_store_call("load_by_id", "c", answer="x"),
        str, "load_by_id returned str; it must return a Checkpoint or None"),
    "checkpoint store list": (
        lambda testing: checkpoint_store_call("list", "t", answer=[bx.Checkpoint(), "b"]),
        list, "list returned list; it must return a list of Checkpoint"),
    "checkpoint store get_writes": (
        lambda testing: checkpoint_store_call("get_writes", "t", "c", answer="ab"),
        str, "get_writes returned str; it must return a list of PendingWrite"),
    "checkpoint store requires_managed_budget": (
        lambda testing: checkpoint_store_call("requires_managed_budget", "t", answer="yes"),
        str, "requires_managed_budget returned str; it must return a bool"),
    "store get": (
        lambda testing: store_call("get", ["users"], "k", answer={"key": "k"}),
        dict, "get returned dict; it must return a StoreItem or None"),
    "store search": (
        lambda testing: store_call("search", ["users"], 10, answer="items"),
        str, "search returned str; it must return a list of StoreItem"),
    "store list_namespaces": (
        lambda testing: store_call("list_namespaces", [], answer=["users", "u1"]),
        list, "list_namespaces returned list; it must return a list of namespaces, each a list of str"),
    "provider get_name": (
        lambda testing: bx.Provider.get_name(subclass_of(bx.Provider, "f", get_name=lambda self: 42)),
        int, "get_name returned int; it must return str, bytes or bytearray"),
    "provider prepare": (
        lambda testing: subclass_of(bx.Provider, "f", prepare=lambda self, request: 42).invoke(
            request_for(testing.test_provider("echo"), "hi")),
        int, "prepare returned int; it must return a PreparedProviderRequest"),
    "host resolver": (
        lambda testing: resolved_by(lambda host: "127.0.0.1"),
        str, "resolve returned str; it must return a list of str, bytes or bytearray"),
    "tool get_name": (
        lambda testing: dispatch([Tool(name=42)], [call("lookup")]),
        int, "get_name returned int; it must return str, bytes or bytearray"),
    "dispatch receipt store settle, on an engine thread": (
        lambda testing: journaled_on_an_engine_thread(testing, "settle", "stored"),
        str, "settle returned str; it must return a ProviderDispatchOutcomePutResult"),
    "dispatch receipt store outcome, on an engine thread": (
        lambda testing: journaled_on_an_engine_thread(testing, "outcome", {"id": "o"}),
        dict, "outcome returned dict; it must return a ProviderDispatchOutcomeReceipt or None"),
}


@pytest.mark.parametrize("call, wrong_type, reason", WRONG_RETURNS.values(), ids=WRONG_RETURNS.keys())
def test_a_wrong_return_is_a_cast_error_saying_what_returned_what(engine_made, call, wrong_type, reason):
    with pytest.raises(RuntimeError) as raised:
        call(engine_made)
    assert_cast_failure(raised, wrong_type, reason)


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
    "compile ctx": (lambda: compiled_with(ctx=42), int, "ctx is int; it must be a NodeContext"),
    "compile store": (lambda: compiled_with(store="x"), str, "store is str; it must be a CheckpointStore or None"),
    "set_checkpoint_store": (lambda: engine().set_checkpoint_store(42),
                             int, "store is int; it must be a CheckpointStore or None"),
    "set_store": (lambda: engine().set_store(42), int, "store is int; it must be a Store or None"),
    "set_store on no engine": (lambda: bx.GraphEngine.set_store(object(), bx.InMemoryStore()),
                               object, "self is object; it must be a GraphEngine"),
    "run_async on no engine": (lambda: bx.GraphEngine.run_async(object(), bx.RunConfig()),
                               object, "self is object; it must be a GraphEngine"),
    "diagnostics of no report": (lambda: bx.ValidationReport.diagnostics.fget(object()),
                                 object, "self is object; it must be a ValidationReport"),
    "tools of no page": (lambda: bx.mcp.ListToolsPage.tools.fget(object()),
                         object, "self is object; it must be a ListToolsPage"),
    "run metadata": (lambda: engine().run(bx.RunConfig(), 42), int,
                     "metadata is int; it must be a RunMetadata or None"),
    "node result command": (lambda: bx.NodeResult(command=1), int, "command is int; it must be a Command or None"),
    "node context provider": (lambda: bx.NodeContext(provider=42), int,
                              "provider is int; it must be a Provider or None"),
    "update_state channel": (lambda: engine().update_state("t", [written(7, 1)]), int,
                             "channel is int; it must be str"),
    "update_state mode": (lambda: engine().update_state("t", [written("log", 1, mode=1)]),
                          int, "mode is int; it must be a ChannelWrite.Mode"),
    "list item": (lambda: bx.ChatMessageList([bx.ChatMessage(), 42]), int, "item is int; it must be a ChatMessage"),
    "program compile budget": (
        lambda: bx.ProgramCompiler(program_registry()).compile(javascript("p.js", "1"), 42),
        int, "budget is int; it must be a ProgramRunBudget or None"),
    "tool that holds no native tool": (lambda: dispatch([bx.Tool.__new__(bx.Tool)], [call("lookup")]), bx.Tool,
                                       "the Tool holds no native tool; it must be one the module made"),
    "JSON of too large an int": (lambda: bx.ToolDecision.allow({"n": 10**400}), int,
                                 "it is too large even for a float, so it cannot be converted to JSON"),
    "JSON of a lone surrogate": (lambda: bx.ToolDecision.allow(["\ud800"]), str,
                                 "it is not encodable as UTF-8, so it cannot be converted to JSON"),
}


@pytest.mark.parametrize("call, wrong_type, reason", WRONG_VALUES.values(), ids=WRONG_VALUES.keys())
def test_a_value_of_another_type_is_a_cast_error_saying_what_was_given(call, wrong_type, reason):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert_cast_failure(raised, wrong_type, reason)
