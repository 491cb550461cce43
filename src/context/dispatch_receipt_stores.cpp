// The dispatch receipt stores. DurableProviderDispatchReceiptStore may be subclassed in Python:
// the engine then calls the subclass's persist, settle and outcome through
// PyDurableProviderDispatchReceiptStore, from whichever thread it journals on. Its state is not
// forwarded: to the engine, a store implemented in Python always answers Unavailable.
//
// Every bound method and the SQLite store's constructor release the GIL around the engine call,
// so other Python threads run while the database works or a locked file keeps it waiting; a store
// written in Python takes the GIL again for its own methods.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/python_override.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "brindlax/sqlite/sqlite_dispatch_receipt_store.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {
namespace {

using DurableStore = DurableProviderDispatchReceiptStore;
using InMemoryStore = InMemoryProviderDispatchReceiptStore;
using SQLiteStore = SQLiteProviderDispatchReceiptStore;

// Whether a method's result may be None.
template <class Result>
constexpr bool takes_none = false;
template <class Value>
constexpr bool takes_none<std::optional<Value>> = true;

// Sends persist, settle and outcome to the methods of the Python subclass, looked up on the
// instance at every call. Receipts reach Python as new objects holding a copy; texts as new str,
// decoded strictly from UTF-8.
class PyDurableProviderDispatchReceiptStore final : public DurableStore {
  public:
    using DurableStore::persist;

    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
        return call<ProviderDispatchReceiptPutResult>(
            "persist", "a ProviderDispatchReceiptPutResult", ProviderDispatchReceipt(receipt));
    }

    ProviderDispatchOutcomePutResult settle(
        std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) override {
        return call<ProviderDispatchOutcomePutResult>(
            "settle", "a ProviderDispatchOutcomePutResult", dispatch_id,
            ProviderDispatchOutcomeReceipt(outcome));
    }

    std::optional<ProviderDispatchOutcomeReceipt> outcome(
        std::string_view dispatch_id, std::string_view dispatch_receipt_id) override {
        return call<std::optional<ProviderDispatchOutcomeReceipt>>(
            "outcome", "a ProviderDispatchOutcomeReceipt or None", dispatch_id,
            dispatch_receipt_id);
    }

  private:
    // Enters Python (keeping the GIL when the caller holds it), calls the method and converts
    // its result; every Python object of the call is dropped before the GIL is given back.
    template <class Result, class... Args>
    Result call(const char* method, const char* expected, Args&&... args) const {
        return call_python("a Python dispatch receipt store", [&] {
            const py::object override = python_override<DurableStore>(this, method);
            if (!override) {
                throw std::runtime_error(std::string("Tried to call pure virtual function "
                                                     "\"DurableProviderDispatchReceiptStore::") +
                                         method + "\"");
            }
            const py::object result = override(std::forward<Args>(args)...);
            if (result.is_none() && !takes_none<Result>) throw returned_none(method, expected);
            return cast_or_explain<Result>(
                result, [&] { return wrong_return_text(result, method, expected); });
        });
    }

    // Named for the store's own method: pybind11's reference-cast error for None would make the
    // bound call that reached the store report its caller's arguments as incompatible.
    py::type_error returned_none(const char* method, const char* expected) const {
        return py::type_error(python_type_name(python_owner<DurableStore>(this)) + "." + method +
                              " returned None (NoneType); it must return " + expected);
    }
};

void bind_store_interfaces(py::module_& module) {
    py::class_<ProviderDispatchReceiptStore, std::shared_ptr<ProviderDispatchReceiptStore>>(
        module, "ProviderDispatchReceiptStore")
        .def("persist", without_gil<py::overload_cast<const ProviderDispatchReceipt&>(
                            &ProviderDispatchReceiptStore::persist)>)
        .def(
            "state",
            without_gil<py::overload_cast<std::string_view>(&ProviderDispatchReceiptStore::state)>);
    py::class_<DurableStore, ProviderDispatchReceiptStore, PyDurableProviderDispatchReceiptStore,
               std::shared_ptr<DurableStore>>(module, "DurableProviderDispatchReceiptStore")
        .def(py::init<>());
}

template <class Store, class Class>
void def_outcome_methods(Class& cls) {
    cls.def("settle", without_gil<&Store::settle>).def("outcome", without_gil<&Store::outcome>);
}

void bind_concrete_stores(py::module_& module) {
    py::class_<InMemoryStore, ProviderDispatchReceiptStore, std::shared_ptr<InMemoryStore>> memory(
        module, "InMemoryProviderDispatchReceiptStore");
    memory.def(py::init<>());
    def_outcome_methods<InMemoryStore>(memory);
    py::class_<SQLiteStore, DurableStore, std::shared_ptr<SQLiteStore>> sqlite(
        module, "SQLiteProviderDispatchReceiptStore");
    sqlite.def(py::init(&made_without_gil<SQLiteStore, std::string>), py::arg("database_path"));
    def_outcome_methods<SQLiteStore>(sqlite);
}

}  // namespace

void bind_dispatch_receipt_stores(py::module_& module) {
    bind_store_interfaces(module);
    bind_concrete_stores(module);
}

}  // namespace brindlax::pybind
