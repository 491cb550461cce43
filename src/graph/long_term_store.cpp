// The long-term store. Store may be subclassed in Python: the engine then calls the subclass's
// methods through PyStore, from whichever thread needs the store. InMemoryStore runs the
// engine's own implementation, also when Python subclasses it.
//
// Every method keeps the GIL for its whole call.

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "brindlax/graph/store.hpp"
#include "brindlax/graph/store_in_memory.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "store_registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::InMemoryStore;
using graph::Store;
using graph::StoreItem;
using graph::StoreNamespace;

// Exposes a namespaced key/value store to Python as three classes: StoreItem, the abstract Store
// and InMemoryStore. A Python subclass of Store is backed by the PyStore trampoline, whose
// overrides wrap each engine call in call_python and forward it to the subclass's method, turning
// JSON into Python on the way in and converting the returned object to the engine's type on the
// way out. Python calls on either class go through small templates that convert the value argument
// to JSON and forward to the C++ method. bind_long_term_store registers the three classes in the
// order pybind11 needs.
constexpr const char* kStoreItemDoc =
    "One item in the Store: its namespace, its key, its value, and when it was written.";
constexpr const char* kNamespaceDoc =
    "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].";
constexpr const char* kTimestampDoc = "Unix epoch milliseconds.";
constexpr const char* kStoreDoc =
    "Cross-thread long-term memory, namespaced key/value.\n"
    "\n"
    "Where a checkpoint remembers one conversation, a Store remembers the user across all of "
    "them. Install one with ``engine.set_store(store)``; node bodies then reach it through "
    "``input.ctx.store``.\n"
    "\n"
    "Abstract \u2014 use InMemoryStore, or subclass this to back it with a database.";
constexpr const char* kInMemoryStoreDoc =
    "Reference Store: everything in a process-lifetime map, thread-safe.";
constexpr const char* kPutDoc = "Write a value. Overwrites whatever was there.";
constexpr const char* kGetDoc =
    "Read a value. Returns None when there is nothing there \u2014 absence is an answer, not an "
    "error.";
constexpr const char* kSearchDoc =
    "Every item whose namespace starts with this prefix. ``search([\"users\"])`` finds "
    "everything under every user.";
constexpr const char* kListNamespacesDoc = "Namespaces that currently hold at least one item.";

// Both Store.search and InMemoryStore.search default to this, so the two classes agree when a
// caller gives no limit.
constexpr std::int32_t kDefaultSearchLimit = 100;

// The label every PyStore override hands to call_python.
constexpr const char* kPythonStore = "a Python store";

// Sends the engine's calls to the methods of a Python subclass, under the GIL. All five
// operations are required.
class PyStore : public Store {
  public:
    // PYBIND11_OVERRIDE_PURE expands to a return statement, so it returns from the lambda, not
    // from put. The JSON value becomes a Python object before the subclass sees it, and a subclass
    // without put makes the macro raise instead of falling back to a base body.
    void put(const StoreNamespace& ns, const std::string& key, const json& value) override {
        return call_python(kPythonStore, [&] {
            PYBIND11_OVERRIDE_PURE(void, Store, put, ns, key, json_to_python(value));
        });
    }
    std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) override {
        return call_python(kPythonStore, [&] {
            // The override's result is converted to std::optional<StoreItem>; the string names the
            // shape expected of the returned object.
            return pure_override_returned_as<std::optional<StoreItem>>(
                this_store(), "Store", "get", "a StoreItem or None", ns, key);
        });
    }
    std::vector<StoreItem> search(const StoreNamespace& ns_prefix, std::int32_t limit) override {
        return call_python(kPythonStore, [&] {
            // ns_prefix and limit reach the Python method as given, and its returned list must
            // convert to a vector of StoreItem.
            return pure_override_returned_as<std::vector<StoreItem>>(
                this_store(), "Store", "search", "a list of StoreItem", ns_prefix, limit);
        });
    }
    void delete_item(const StoreNamespace& ns, const std::string& key) override {
        return call_python(kPythonStore,
                           [&] { PYBIND11_OVERRIDE_PURE(void, Store, delete_item, ns, key); });
    }
    std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) override {
        return call_python(kPythonStore, [&] {
            // Each namespace in the returned list must itself convert to a list of str.
            return pure_override_returned_as<std::vector<StoreNamespace>>(
                this_store(), "Store", "list_namespaces",
                "a list of namespaces, each a list of str", prefix);
        });
    }

  private:
    // Gives the helpers a const pointer to this object, the object on which they look up the
    // Python override.
    const Store* this_store() const { return this; }
};

// For ns ["users", "u1"] and key "k" this yields <StoreItem /users/u1/k>; an empty namespace gives
// <StoreItem /k>, since each part and the key get a leading slash.
std::string store_item_repr(const StoreItem& item) {
    std::string text = "<StoreItem ";
    for (const auto& part : item.ns) text.append("/").append(part);
    return text.append("/").append(item.key).append(">");
}

// The methods of Store and InMemoryStore, each class with its own self type.
template <class Self>
void put(Self& store, const StoreNamespace& ns, const std::string& key, const py::handle& value) {
    // The Python value becomes JSON before the store sees it, so if the conversion throws, the
    // store's put is never called.
    store.put(ns, key, python_to_json(value));
}
// Each template takes the concrete class as Self so that pybind11 binds it with that class as
// self; on Store the call is virtual and reaches PyStore for Python subclasses.
template <class Self>
std::optional<StoreItem> get(Self& store, const StoreNamespace& ns, const std::string& key) {
    return store.get(ns, key);
}
template <class Self>
std::vector<StoreItem> search(Self& store, const StoreNamespace& ns_prefix, std::int32_t limit) {
    return store.search(ns_prefix, limit);
}
template <class Self>
void delete_item(Self& store, const StoreNamespace& ns, const std::string& key) {
    store.delete_item(ns, key);
}
template <class Self>
std::vector<StoreNamespace> list_namespaces(Self& store, const StoreNamespace& prefix) {
    return store.list_namespaces(prefix);
}

void bind_store_item(py::module_& module) {
    py::class_<StoreItem> cls(module, "StoreItem", kStoreItemDoc);
    // StoreItem can be made empty from Python with every field writable, so a Python store can
    // build the items its get and search return.
    cls.def(py::init<>())
        .def_readwrite("ns", &StoreItem::ns, kNamespaceDoc)
        .def_readwrite("key", &StoreItem::key);
    // value holds json, so it is bound through def_json_member rather than def_readwrite.
    def_json_member(cls, "value", &StoreItem::value);
    cls.def_readwrite("created_at", &StoreItem::created_at, kTimestampDoc)
        .def_readwrite("updated_at", &StoreItem::updated_at, kTimestampDoc)
        .def("__repr__", &store_item_repr);
}

void bind_store(py::module_& module) {
    // With PyStore as the alias, a Python subclass of Store is seen by C++ as a Store whose
    // virtual calls reach the subclass. The shared_ptr holder lets such an object be held as
    // std::shared_ptr<Store>. The default prefix is an empty namespace.
    py::class_<Store, PyStore, std::shared_ptr<Store>>(module, "Store", kStoreDoc)
        .def(py::init<>())
        .def("put", &put<Store>, py::arg("ns"), py::arg("key"), py::arg("value"))
        .def("get", &get<Store>, py::arg("ns"), py::arg("key"))
        .def("search", &search<Store>, py::arg("ns_prefix"), py::arg("limit") = kDefaultSearchLimit)
        .def("delete_item", &delete_item<Store>, py::arg("ns"), py::arg("key"))
        .def("list_namespaces", &list_namespaces<Store>, py::arg("prefix") = StoreNamespace{});
}

void bind_in_memory_store(py::module_& module) {
    // InMemoryStore names Store as its base, so it passes wherever a Store is expected; its
    // methods are bound again with InMemoryStore as self and carry the docstrings.
    py::class_<InMemoryStore, Store, std::shared_ptr<InMemoryStore>>(module, "InMemoryStore",
                                                                     kInMemoryStoreDoc)
        .def(py::init<>())
        .def("put", &put<InMemoryStore>, py::arg("ns"), py::arg("key"), py::arg("value"), kPutDoc)
        .def(
            "get",
            [](InMemoryStore& store, const StoreNamespace& ns, const std::string& key) {
                // Returns the cast object rather than the optional, so an empty result reaches
                // Python as None.
                return py::cast(get(store, ns, key));
            },
            py::arg("ns"), py::arg("key"), kGetDoc)
        .def("search", &search<InMemoryStore>, py::arg("ns_prefix"),
             py::arg("limit") = kDefaultSearchLimit, kSearchDoc)
        .def("delete_item", &delete_item<InMemoryStore>, py::arg("ns"), py::arg("key"))
        .def("list_namespaces", &list_namespaces<InMemoryStore>,
             py::arg("prefix") = StoreNamespace{}, kListNamespacesDoc)
        .def("__len__", &InMemoryStore::size);
}

}  // namespace

void bind_long_term_store(py::module_& module) {
    // StoreItem comes first because Store's methods take and return it, and Store must come before
    // InMemoryStore, which names it as a base class.
    bind_store_item(module);
    bind_store(module);
    bind_in_memory_store(module);
}

}  // namespace brindlax::pybind
