"""The long-term store: items, the in-memory store, and stores written in Python.

`Store.method(store, ...)` is the engine's way in: the call goes through the engine interface
and, for a Python subclass, back out to the subclass's method. The engine's own threads calling
a Python store are covered by tests/native/embedded/long_term_store_threads_test.cpp.
"""

import time

import pytest

from brindlax_engine import InMemoryStore, Store, StoreItem
from fixtures.stores import DictStore, item

PREFS = ["users", "u1", "prefs"]


def store_with(**methods):
    return type("PythonStore", (Store,), methods)()


# --- StoreItem -----------------------------------------------------------------------------------


def test_a_new_item_is_empty():
    fresh = StoreItem()
    assert (fresh.ns, fresh.key, fresh.value, fresh.created_at, fresh.updated_at) == ([], "", None, 0, 0)


@pytest.mark.parametrize(
    "ns, key, text",
    [
        (PREFS, "theme", "<StoreItem /users/u1/prefs/theme>"),
        ([], "theme", "<StoreItem /theme>"),
        (PREFS, "", "<StoreItem /users/u1/prefs/>"),
    ],
)
def test_an_item_shows_its_path(ns, key, text):
    assert repr(item(ns, key)) == text


def test_the_namespace_reads_as_a_new_list_and_takes_any_sequence_of_str():
    kept = item(("users", "u1"), "k")
    assert kept.ns == ["users", "u1"]
    kept.ns.append("prefs")
    assert kept.ns == ["users", "u1"]
    for refused in ("users", ["users", 1], None):
        with pytest.raises(TypeError):
            kept.ns = refused
    assert kept.ns == ["users", "u1"]


def test_values_convert_like_engine_json():
    kept = StoreItem()
    kept.value = {"scores": [1, 2.5, None], "ok": True}
    assert kept.value == {"scores": [1, 2.5, None], "ok": True}
    kept.value["scores"].append(3)
    assert kept.value == {"scores": [1, 2.5, None], "ok": True}
    kept.value = object
    assert kept.value == str(object)


def test_timestamps_are_signed_64_bit():
    kept = StoreItem()
    kept.created_at, kept.updated_at = -(2**63), 2**63 - 1
    assert (kept.created_at, kept.updated_at) == (-(2**63), 2**63 - 1)
    with pytest.raises(TypeError):
        kept.created_at = 2**63


@pytest.mark.parametrize("make", [lambda: StoreItem(1), lambda: InMemoryStore(1), lambda: Store("db")])
def test_constructors_take_no_arguments(make):
    with pytest.raises(TypeError):
        make()


# --- InMemoryStore -------------------------------------------------------------------------------


@pytest.fixture(params=["direct", "through-engine"])
def memory(request):
    """An in-memory store, called as Python calls it and as the engine calls it."""
    store = InMemoryStore()
    if request.param == "direct":
        return store
    return EngineView(store)


class EngineView:
    """Calls the store's operations through the engine interface (Store's methods)."""

    def __init__(self, store):
        self.store = store

    def __getattr__(self, name):
        return lambda *args, **kwargs: getattr(Store, name)(self.store, *args, **kwargs)

    def __len__(self):
        return len(self.store)


def test_put_then_get_by_namespace_and_key(memory):
    assert len(memory) == 0
    memory.put(["users", "u1"], "k", 1)
    assert len(memory) == 1
    found = memory.get(["users", "u1"], "k")
    assert isinstance(found, StoreItem)
    assert (found.ns, found.key, found.value) == (["users", "u1"], "k", 1)
    assert memory.get(["users", "u1"], "missing") is None
    assert memory.get(["users", "u2"], "k") is None


def test_a_second_put_overwrites_and_keeps_the_creation_time(memory):
    before = int(time.time() * 1000)
    memory.put(PREFS, "theme", "dark")
    first = memory.get(PREFS, "theme")
    time.sleep(0.005)
    memory.put(PREFS, "theme", {"mode": "light"})
    second = memory.get(PREFS, "theme")
    after = int(time.time() * 1000)
    assert len(memory) == 1
    assert second.value == {"mode": "light"}
    assert before <= first.created_at == first.updated_at <= after
    assert second.created_at == first.created_at < second.updated_at <= after


def test_items_handed_out_are_copies(memory):
    memory.put(PREFS, "theme", {"mode": "dark"})
    found = memory.get(PREFS, "theme")
    found.value = "changed"
    found.key = "other"
    assert memory.get(PREFS, "theme").value == {"mode": "dark"}


def test_search_finds_every_item_under_a_namespace_prefix_in_order(memory):
    memory.put(["users", "u2", "prefs"], "theme", 2)
    memory.put(["users", "u1", "prefs"], "theme", 1)
    memory.put(["users", "u1"], "name", "Ann")
    memory.put(["users2"], "x", 0)
    memory.put(["teams", "t1"], "name", "Core")
    assert [repr(i) for i in memory.search(["users"])] == [
        "<StoreItem /users/u1/name>",
        "<StoreItem /users/u1/prefs/theme>",
        "<StoreItem /users/u2/prefs/theme>",
    ]
    assert [i.value for i in memory.search(["users", "u1", "prefs"])] == [1]
    assert len(memory.search([])) == 5
    assert memory.search(["nobody"]) == []


def test_the_search_limit_cuts_the_result(memory):
    for key in "abcde":
        memory.put(["notes"], key, key)
    assert [i.key for i in memory.search(["notes"], 2)] == ["a", "b"]
    assert [i.key for i in memory.search(["notes"], limit=0)] == []
    with pytest.raises(ValueError, match="limit must not be negative"):
        memory.search(["notes"], -1)
    with pytest.raises(TypeError):
        memory.search(["notes"], 2**31)


def test_delete_item_removes_one_item_and_ignores_missing_ones(memory):
    memory.put(PREFS, "theme", "dark")
    memory.put(PREFS, "lang", "en")
    memory.delete_item(PREFS, "theme")
    memory.delete_item(PREFS, "theme")
    memory.delete_item(["nobody"], "theme")
    assert memory.get(PREFS, "theme") is None
    assert [i.key for i in memory.search(PREFS)] == ["lang"]


def test_list_namespaces_names_those_that_hold_items(memory):
    memory.put(["users", "u1", "prefs"], "theme", 1)
    memory.put(["users", "u1", "prefs"], "lang", 1)
    memory.put(["users", "u1"], "name", 1)
    memory.put(["teams", "t1"], "name", 1)
    assert memory.list_namespaces() == [["teams", "t1"], ["users", "u1"], ["users", "u1", "prefs"]]
    assert memory.list_namespaces(["users"]) == [["users", "u1"], ["users", "u1", "prefs"]]
    memory.delete_item(["teams", "t1"], "name")
    assert memory.list_namespaces(prefix=[]) == [["users", "u1"], ["users", "u1", "prefs"]]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.put("users", "k", 1),
        lambda s: s.put(["users", 1], "k", 1),
        lambda s: s.get(["users"], None),
        lambda s: s.search(None),
        lambda s: s.list_namespaces("users"),
    ],
)
def test_arguments_of_the_wrong_type_raise_type_error(memory, call):
    with pytest.raises(TypeError):
        call(memory)


def test_a_python_subclass_of_the_in_memory_store_keeps_the_engines_operations():
    class Decorated(InMemoryStore):
        def get(self, ns, key):
            return "not what the engine sees"

    store = Decorated()
    store.put(PREFS, "theme", "dark")
    assert store.get(PREFS, "theme") == "not what the engine sees"
    assert Store.get(store, PREFS, "theme").value == "dark"


# --- Stores written in Python --------------------------------------------------------------------

OPERATIONS = {
    "put": lambda s: Store.put(s, PREFS, "theme", 1),
    "get": lambda s: Store.get(s, PREFS, "theme"),
    "search": lambda s: Store.search(s, PREFS),
    "delete_item": lambda s: Store.delete_item(s, PREFS, "theme"),
    "list_namespaces": lambda s: Store.list_namespaces(s),
}


@pytest.mark.parametrize("name", list(OPERATIONS))
@pytest.mark.parametrize("make", [Store, store_with], ids=["bare", "subclass"])
def test_an_operation_without_a_python_method_is_a_pure_virtual_error(make, name):
    with pytest.raises(RuntimeError, match=f'^Tried to call pure virtual function "Store::{name}"$'):
        OPERATIONS[name](make())


def test_the_bare_interface_refuses_calls_from_python_too():
    with pytest.raises(RuntimeError, match='pure virtual function "Store::put"'):
        Store().put(PREFS, "theme", 1)


def test_the_engine_reaches_each_method_that_is_defined_and_only_those():
    store = store_with(get=lambda self, ns, key: item(ns, key, "found"))
    assert Store.get(store, PREFS, "theme").value == "found"
    with pytest.raises(RuntimeError, match='pure virtual function "Store::search"'):
        Store.search(store, PREFS)


def test_a_python_store_works_through_the_engine_interface():
    store = DictStore()
    Store.put(store, PREFS, "theme", {"mode": "dark"})
    Store.put(store, ["users", "u2"], "name", "Bo")
    assert Store.get(store, PREFS, "theme").value == {"mode": "dark"}
    assert [repr(i) for i in Store.search(store, ["users"])] == [
        "<StoreItem /users/u1/prefs/theme>",
        "<StoreItem /users/u2/name>",
    ]
    assert Store.list_namespaces(store, ["users"]) == [PREFS, ["users", "u2"]]
    Store.delete_item(store, PREFS, "theme")
    assert Store.get(store, PREFS, "theme") is None


def test_the_engine_passes_arguments_positionally_as_python_values():
    calls = []
    store = store_with(
        put=lambda self, *args: calls.append(("put", *args)),
        search=lambda self, *args: calls.append(("search", *args)) or [],
        delete_item=lambda self, *args: calls.append(("delete_item", *args)),
        list_namespaces=lambda self, *args: calls.append(("list_namespaces", *args)) or [],
    )
    Store.put(store, ("users", "u1"), "k", {"n": [1, 2.5, None]})
    Store.search(store, ["users"])
    Store.search(store, ["users"], 7)
    Store.delete_item(store, ["users"], "k")
    Store.list_namespaces(store)
    assert calls == [
        ("put", ["users", "u1"], "k", {"n": [1, 2.5, None]}),
        ("search", ["users"], 100),
        ("search", ["users"], 7),
        ("delete_item", ["users"], "k"),
        ("list_namespaces", []),
    ]


def test_what_put_and_delete_return_is_dropped():
    store = store_with(put=lambda self, *args: "ignored", delete_item=lambda self, *args: 42)
    assert Store.put(store, PREFS, "theme", 1) is None
    assert Store.delete_item(store, PREFS, "theme") is None


def test_results_come_back_as_new_items_owned_by_the_caller():
    kept = item(PREFS, "theme", "dark")
    store = store_with(get=lambda self, ns, key: kept, search=lambda self, ns, limit: (kept, kept))
    found = Store.get(store, PREFS, "theme")
    assert found is not kept
    found.value = "light"
    assert kept.value == "dark"
    assert [i.value for i in Store.search(store, [])] == ["dark", "dark"]


@pytest.mark.parametrize(
    "methods, call, text",
    [
        ({"get": lambda self, ns, key: {"value": 1}}, OPERATIONS["get"],
         "Unable to cast Python instance of type <class 'dict'>: "
         "get returned dict; it must return a StoreItem or None"),
        ({"search": lambda self, ns, limit: "items"}, OPERATIONS["search"],
         "Unable to cast Python instance of type <class 'str'>: "
         "search returned str; it must return a list of StoreItem"),
        ({"search": lambda self, ns, limit: [item(ns, "a"), "b"]}, OPERATIONS["search"],
         "Unable to cast Python instance of type <class 'list'>: "
         "search returned list; it must return a list of StoreItem"),
        ({"list_namespaces": lambda self, prefix: ["users", "u1"]}, OPERATIONS["list_namespaces"],
         "Unable to cast Python instance of type <class 'list'>: list_namespaces returned list; it must return a list "
         "of namespaces, each a list of str"),
    ],
    ids=["get-dict", "search-str", "search-mixed", "namespaces-flat"],
)
def test_results_of_the_wrong_kind_are_cast_errors_saying_what_returned_what(methods, call, text):
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        call(store_with(**methods))


def test_an_exception_raised_by_a_method_comes_back_unchanged():
    raised = PermissionError("read-only")

    def put(self, ns, key, value):
        raise raised

    with pytest.raises(PermissionError) as caught:
        Store.put(store_with(put=put), PREFS, "theme", 1)
    assert caught.value is raised


def test_a_namespace_that_is_not_utf8_fails_to_decode_for_the_python_method():
    store = DictStore()
    with pytest.raises(UnicodeDecodeError):
        Store.put(store, [b"\xff"], "theme", 1)
    assert store.items == {}
