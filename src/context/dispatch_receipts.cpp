// The provider dispatch receipt and the outcome receipt that settles it.

#include "brindlax/context/dispatch_receipts.hpp"

#include "brindlax/pybind/value_repr.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {
namespace {

using Receipt = ProviderDispatchReceipt;
using ReceiptData = ProviderDispatchReceiptData;
using Outcome = ProviderDispatchOutcomeReceipt;
using OutcomeData = ProviderDispatchOutcomeReceiptData;

// Each receipt kind is bound as a pair: a Data class that Python can construct empty and fill in
// freely, and a receipt class with no constructor, which Python gets only from the static create
// or parse.
void bind_dispatch_receipt(py::module_& module) {
    // The repr shows four of the five fields. normalized_request_digest is still settable but is
    // left out of the repr.
    py::class_<ReceiptData>(module, "ProviderDispatchReceiptData")
        .def("__repr__", repr_showing({"dispatch_id", "provider_binding_identity",
                                       "assembly_receipt_id", "model"}))
        .def(py::init<>())
        .def_readwrite("dispatch_id", &ReceiptData::dispatch_id)
        .def_readwrite("provider_binding_identity", &ReceiptData::provider_binding_identity)
        .def_readwrite("assembly_receipt_id", &ReceiptData::assembly_receipt_id)
        .def_readwrite("normalized_request_digest", &ReceiptData::normalized_request_digest)
        .def_readwrite("model", &ReceiptData::model);
    // Only dispatch_id and id can be read back here. The other Data fields reach Python only
    // inside what serialize_canonical returns. The statics are bound without argument names, so
    // Python must pass their arguments by position.
    py::class_<Receipt>(module, "ProviderDispatchReceipt")
        .def("__repr__", repr_showing({"id", "dispatch_id"}))
        .def_static("create", &Receipt::create)
        .def_static("parse", &Receipt::parse)
        .def_property_readonly("dispatch_id", &Receipt::dispatch_id)
        .def_property_readonly("id", &Receipt::id)
        .def("serialize_canonical", &Receipt::serialize_canonical);
}

void bind_outcome_receipt(py::module_& module) {
    py::class_<OutcomeData>(module, "ProviderDispatchOutcomeReceiptData")
        .def("__repr__", repr_showing({"dispatch_id", "dispatch_receipt_id", "state", "error"}))
        .def(py::init<>())
        .def_readwrite("dispatch_id", &OutcomeData::dispatch_id)
        .def_readwrite("dispatch_receipt_id", &OutcomeData::dispatch_receipt_id)
        .def_readwrite("state", &OutcomeData::state)
        .def_readwrite("response_digest", &OutcomeData::response_digest)
        .def_readwrite("error", &OutcomeData::error);
    // Unlike the dispatch receipt, every Data field can be read back here, including
    // response_digest, even though the repr leaves it out.
    py::class_<Outcome>(module, "ProviderDispatchOutcomeReceipt")
        .def("__repr__",
             repr_showing({"id", "dispatch_id", "dispatch_receipt_id", "state", "error"}))
        .def_static("create", &Outcome::create)
        .def_static("parse", &Outcome::parse)
        .def_property_readonly("dispatch_id", &Outcome::dispatch_id)
        .def_property_readonly("dispatch_receipt_id", &Outcome::dispatch_receipt_id)
        .def_property_readonly("state", &Outcome::state)
        .def_property_readonly("response_digest", &Outcome::response_digest)
        .def_property_readonly("error", &Outcome::error)
        .def_property_readonly("id", &Outcome::id)
        .def("serialize_canonical", &Outcome::serialize_canonical);
}

}  // namespace

// pybind11 raises if the same class name is registered twice on one module, so this step must run
// only once per module.
void bind_dispatch_receipts(py::module_& module) {
    bind_dispatch_receipt(module);
    bind_outcome_receipt(module);
}

}  // namespace brindlax::pybind
