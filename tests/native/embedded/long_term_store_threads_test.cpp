// A long-term store written in Python, called the way graph nodes call it: from engine threads
// that do not hold the GIL, through a shared pointer to the engine interface.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brindlax/graph/store.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "graph/store_registrations.hpp"

namespace py = pybind11;
using brindlax::json;
using brindlax::graph::Store;
using brindlax::graph::StoreNamespace;

// Registers only the long-term store bindings, so the Python source below can subclass Store and
// build StoreItem values from this module.
PYBIND11_EMBEDDED_MODULE(store_bindings, module) { brindlax::pybind::bind_long_term_store(module); }

namespace {

// DictStore keys items by (tuple(ns), key) because a namespace list cannot be a dict key. search
// and list_namespaces compare a list slice of that length with the prefix, so ["users"] matches
// every ["users", n]. ReadOnlyStore overrides only get and put, leaving search, delete_item and
// list_namespaces to the C++ base.
constexpr const char* kPythonStores = R"py(
import threading
from store_bindings import Store, StoreItem

class DictStore(Store):
    """Keeps items in a dict keyed by (namespace tuple, key)."""

    def __init__(self):
        super().__init__()
        self.items = {}
        self.callers = set()

    def put(self, ns, key, value):
        self.callers.add(threading.get_ident())
        item = StoreItem()
        item.ns, item.key, item.value = ns, key, value
        self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        return self.items.get((tuple(ns), key))

    def search(self, ns_prefix, limit):
        found = [i for (ns, _), i in sorted(self.items.items()) if list(ns[: len(ns_prefix)]) == ns_prefix]
        return found[:limit]

    def delete_item(self, ns, key):
        self.items.pop((tuple(ns), key), None)

    def list_namespaces(self, prefix):
        return sorted({ns for ns, _ in self.items if list(ns[: len(prefix)]) == prefix})

class ReadOnlyStore(Store):
    def get(self, ns, key):
        return None

    def put(self, ns, key, value):
        raise PermissionError("this store is read-only")
)py";

// The source runs in a fresh dict on each call, so every store comes from its own newly defined
// class.
py::object python_store(const char* class_name) {
    py::dict scope;
    py::exec(kPythonStores, scope);
    return scope[class_name]();
}

// Runs work on `count` threads at once, with the GIL released meanwhile.
template <class Work>
void on_engine_threads(int count, Work work) {
    // Released before any thread starts: each override call has to take the GIL, so joining while
    // holding it would wait forever on threads that cannot get it.
    py::gil_scoped_release no_gil;
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) threads.emplace_back(work, index);
    for (auto& thread : threads) thread.join();
}

// Captures whatever `call` throws on one engine thread and hands it back to the main thread; a
// null result means nothing was thrown.
template <class Call>
std::exception_ptr failure_on_engine_thread(Call call) {
    std::exception_ptr failure;
    on_engine_threads(1, [&](int) {
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    return failure;
}

}  // namespace

// Each worker writes ten keys under its own namespace ["users", n], so the workers never touch
// each other's items. After key 3 is deleted, a search of its own namespace finds 9.
TEST(PythonStore, EngineThreadsPutGetSearchAndDeleteByNamespace) {
    py::object store = python_store("DictStore");
    auto engine_side = store.cast<std::shared_ptr<Store>>();
    std::vector<std::size_t> found(4);
    std::vector<bool> deleted(4);
    on_engine_threads(4, [&](int worker) {
        const StoreNamespace ns{"users", std::to_string(worker)};
        for (int key = 0; key < 10; ++key) {
            engine_side->put(ns, std::to_string(key), json{{"n", key}});
        }
        // The value was passed through Python's put and comes back from get as engine JSON equal
        // to what went in.
        EXPECT_EQ(engine_side->get(ns, "3")->value, (json{{"n", 3}}));
        engine_side->delete_item(ns, "3");
        deleted[worker] = !engine_side->get(ns, "3").has_value();
        found[worker] = engine_side->search(ns, 100).size();
    });
    EXPECT_EQ(found, std::vector<std::size_t>(4, 9));
    EXPECT_EQ(deleted, std::vector<bool>(4, true));
    // 36 items remain under the shared prefix ["users"], and the limit of 5 cuts the result to 5.
    EXPECT_EQ(engine_side->search({"users"}, 5).size(), 5u);
    // Each of the four workers made one namespace: ["users", "0"] to ["users", "3"].
    EXPECT_EQ(engine_side->list_namespaces({"users"}).size(), 4u);
    const auto main_thread = py::module_::import("threading").attr("get_ident")();
    // put ran on the worker threads and not on the main one.
    EXPECT_EQ(py::len(store.attr("callers")), 4u);
    EXPECT_FALSE(store.attr("callers").contains(main_thread));
}

TEST(PythonStore, AnOverrideErrorReachesTheEngineAsThePythonException) {
    py::object store = python_store("ReadOnlyStore");
    auto engine_side = store.cast<std::shared_ptr<Store>>();
    // The overridden put raises PermissionError on the engine thread, and the store call throws it
    // there.
    auto failure = failure_on_engine_thread([&] { engine_side->put({"users"}, "k", 1); });
    ASSERT_TRUE(failure);
    // Converting the captured exception gives back a PermissionError with the same message.
    py::object raised = brindlax::pybind::exception_cause_to_python(failure);
    EXPECT_TRUE(py::isinstance(raised, py::reinterpret_borrow<py::object>(PyExc_PermissionError)));
    EXPECT_EQ(py::str(raised).cast<std::string>(), "this store is read-only");
    failure = nullptr;  // drops the Python error while the GIL is held
}

TEST(PythonStore, AnOperationTheSubclassLacksFailsOnTheEngineThread) {
    py::object store = python_store("ReadOnlyStore");
    auto engine_side = store.cast<std::shared_ptr<Store>>();
    std::string error;
    bool absent = false;
    on_engine_threads(1, [&](int) {
        // get is overridden and returns None, which the engine sees as an empty optional.
        absent = !engine_side->get({"users"}, "k").has_value();
        try {
            // search has no override, so the call reaches the pure virtual and pybind11 throws
            // runtime_error.
            engine_side->search({"users"}, 100);
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
    });
    EXPECT_TRUE(absent);
    EXPECT_EQ(error, "Tried to call pure virtual function \"Store::search\"");
}

// What GraphEngine's keep-alive attribute prevents: once the Python object is gone, the engine
// still holds the store, but its methods are gone with the object.
TEST(PythonStore, TheOverridesLastAsLongAsThePythonObject) {
    py::object store = python_store("DictStore");
    auto engine_side = store.cast<std::shared_ptr<Store>>();
    // Dropping the only Python reference and collecting removes the Python object, while
    // engine_side still keeps the C++ part alive.
    store = py::object();
    py::module_::import("gc").attr("collect")();
    std::string error;
    on_engine_threads(1, [&](int) {
        try {
            engine_side->put({"users"}, "k", 1);
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        engine_side.reset();  // the last owner lets go on an engine thread
    });
    // With the Python object gone, no override of put is found, so it fails as an unimplemented
    // pure virtual.
    EXPECT_EQ(error, "Tried to call pure virtual function \"Store::put\"");
}
