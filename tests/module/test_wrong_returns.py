"""Python code the engine calls back (a store's method, a provider's, a host resolver) that
returns a value of another type: the call fails with the error it always did, whose text says in
Python's terms what returned which type and what it must return."""

import pytest

import brindlax_engine as bx
from fixtures.provider_requests import request_for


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
    assert not any(part in text for part in ("std::", "C++", "basic_string", "brindlax::"))
