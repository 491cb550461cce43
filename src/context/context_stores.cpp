// The context stores and the records that locate history in them. Python cannot implement a
// context store: every store that reaches the engine is one of the engine's.
//
// Every store method (hydrate_records and history_record_by_message_id, and the others too) and
// the SQLite store's constructor release the GIL around the engine call, so other Python threads
// run while the database works or a locked file keeps it waiting; their arguments are copied
// first, so no other thread can change them meanwhile.

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "brindlax/context/context_store.hpp"
#include "brindlax/context/in_memory_context_store.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "brindlax/sqlite/sqlite_context_store.hpp"
#include "context_registrations.hpp"
#include "qarn/native_archive.hpp"

namespace brindlax::pybind {
namespace {

void bind_locators(py::module_& module) {
    py::class_<ContextStoreFeed>(module, "ContextStoreFeed")
        .def("__repr__", repr_showing({"owner_id", "feed_id"}))
        .def(py::init<>())
        .def(py::init([](std::string owner_id, std::string feed_id) {
                 return ContextStoreFeed{std::move(owner_id), std::move(feed_id)};
             }),
             py::arg("owner_id"), py::arg("feed_id"))
        .def_readwrite("owner_id", &ContextStoreFeed::owner_id)
        .def_readwrite("feed_id", &ContextStoreFeed::feed_id);
    py::class_<ContextStoreHead>(module, "ContextStoreHead")
        .def("__repr__", repr_showing({"sequence", "record_id"}))
        .def(py::init<>())
        .def_readwrite("sequence", &ContextStoreHead::sequence)
        .def_readwrite("record_id", &ContextStoreHead::record_id);
    py::class_<ContextHistoryRange>(module, "ContextHistoryRange")
        .def("__repr__",
             repr_showing({"owner_id", "feed_id", "from_sequence", "through_sequence", "digest"}))
        .def(py::init<>())
        .def_readwrite("owner_id", &ContextHistoryRange::owner_id)
        .def_readwrite("feed_id", &ContextHistoryRange::feed_id)
        .def_readwrite("from_sequence", &ContextHistoryRange::from_sequence)
        .def_readwrite("through_sequence", &ContextHistoryRange::through_sequence)
        .def_readwrite("digest", &ContextHistoryRange::digest)
        .def_readwrite("artifact_uri", &ContextHistoryRange::artifact_uri);
}

// The six methods InMemoryContextStore registers again on itself, and ContextStore's own.
template <class Store, class Class>
void def_store_methods(Class& cls) {
    cls.def("append_history", without_gil<&Store::append_history>)
        .def("history_head", without_gil<&Store::history_head>)
        .def("snapshot_history", without_gil<&Store::snapshot_history>)
        .def("hydrate_history", without_gil<&Store::hydrate_history>);
}

template <class Store, class Class>
void def_artifact_methods(Class& cls) {
    cls.def("put_artifact", without_gil<&Store::put_artifact>)
        .def("get_artifact", without_gil<&Store::get_artifact>);
}

void bind_store_interfaces(py::module_& module) {
    py::class_<ContextStore, std::shared_ptr<ContextStore>> store(module, "ContextStore");
    def_store_methods<ContextStore>(store);
    store.def("hydrate_records", without_gil<&ContextStore::hydrate_records>, py::arg("range"))
        .def("history_record_by_message_id",
             without_gil<&ContextStore::history_record_by_message_id>, py::arg("feed"),
             py::arg("message_id"));
    def_artifact_methods<ContextStore>(store);
    py::class_<DurableContextStore, ContextStore, std::shared_ptr<DurableContextStore>>(
        module, "DurableContextStore");
}

void bind_concrete_stores(py::module_& module) {
    py::class_<InMemoryContextStore, ContextStore, std::shared_ptr<InMemoryContextStore>> memory(
        module, "InMemoryContextStore");
    memory.def(py::init<>());
    def_store_methods<InMemoryContextStore>(memory);
    def_artifact_methods<InMemoryContextStore>(memory);
    py::class_<SQLiteContextStore, DurableContextStore, std::shared_ptr<SQLiteContextStore>>(
        module, "SQLiteContextStore")
        .def(py::init(&made_without_gil<SQLiteContextStore, std::string,
                                        std::shared_ptr<qarn::NativeArchive>>),
             py::arg("database_path"), py::arg("archive") = py::none());
}

}  // namespace

void bind_context_stores(py::module_& module) {
    bind_locators(module);
    bind_store_interfaces(module);
    bind_concrete_stores(module);
}

}  // namespace brindlax::pybind
