// Context epochs and the receipts of context assembly and transformation. A receipt is made from
// its Data record together with the epoch and the artifacts it names, and checked against them.

#include <pybind11/stl.h>

#include "brindlax/context/context_receipts.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {
namespace {

using Epoch = ContextEpoch;
using EpochData = ContextEpochData;
using Assembly = ContextAssemblyReceipt;
using AssemblyData = ContextAssemblyReceiptData;
using Transform = ContextTransformReceipt;
using TransformData = ContextTransformReceiptData;

// Because pybind11/stl.h is included, a Data field held as a standard container converts to a new
// Python list on each read. Appending to that list leaves the field unchanged, so assign a whole
// list instead.
void bind_epoch(py::module_& module) {
    // The repr leaves out predecessor_id, raw_window_digest and guarantee_profile, but all nine
    // fields stay settable.
    py::class_<EpochData>(module, "ContextEpochData")
        .def("__repr__", repr_showing({"run_id", "sequence", "feed_id", "raw_from_sequence",
                                       "raw_through_sequence", "artifact_ids"}))
        .def(py::init<>())
        .def_readwrite("run_id", &EpochData::run_id)
        .def_readwrite("sequence", &EpochData::sequence)
        .def_readwrite("predecessor_id", &EpochData::predecessor_id)
        .def_readwrite("feed_id", &EpochData::feed_id)
        .def_readwrite("raw_from_sequence", &EpochData::raw_from_sequence)
        .def_readwrite("raw_through_sequence", &EpochData::raw_through_sequence)
        .def_readwrite("raw_window_digest", &EpochData::raw_window_digest)
        .def_readwrite("artifact_ids", &EpochData::artifact_ids)
        .def_readwrite("guarantee_profile", &EpochData::guarantee_profile);
    // ContextEpoch has no constructor and no setters: Python gets one only from create or parse,
    // and each field, including id, is read from the engine's object. Unlike the store methods,
    // create, parse and serialize_canonical run with the GIL held, so other Python threads wait
    // while they work.
    py::class_<Epoch>(module, "ContextEpoch")
        .def("__repr__", repr_showing({"id", "run_id", "sequence", "feed_id", "raw_from_sequence",
                                       "raw_through_sequence", "artifact_ids"}))
        .def_static("create", &Epoch::create)
        .def_static("parse", &Epoch::parse)
        .def_property_readonly("run_id", &Epoch::run_id)
        .def_property_readonly("sequence", &Epoch::sequence)
        .def_property_readonly("predecessor_id", &Epoch::predecessor_id)
        .def_property_readonly("feed_id", &Epoch::feed_id)
        .def_property_readonly("raw_from_sequence", &Epoch::raw_from_sequence)
        .def_property_readonly("raw_through_sequence", &Epoch::raw_through_sequence)
        .def_property_readonly("raw_window_digest", &Epoch::raw_window_digest)
        .def_property_readonly("artifact_ids", &Epoch::artifact_ids)
        .def_property_readonly("guarantee_profile", &Epoch::guarantee_profile)
        .def_property_readonly("id", &Epoch::id)
        .def("serialize_canonical", &Epoch::serialize_canonical);
}

// An assembly receipt refers to its epoch by context_epoch_id. It describes its window with
// raw_from_sequence and raw_through_sequence, the same names the epoch uses.
void bind_assembly_receipt(py::module_& module) {
    // All nine fields are settable. The repr leaves out both digests, required_skill_artifact_ids
    // and mandatory_input_tokens.
    py::class_<AssemblyData>(module, "ContextAssemblyReceiptData")
        .def("__repr__", repr_showing({"context_epoch_id", "artifact_ids", "raw_from_sequence",
                                       "raw_through_sequence", "estimated_input_tokens"}))
        .def(py::init<>())
        .def_readwrite("context_epoch_id", &AssemblyData::context_epoch_id)
        .def_readwrite("normalized_request_digest", &AssemblyData::normalized_request_digest)
        .def_readwrite("message_window_digest", &AssemblyData::message_window_digest)
        .def_readwrite("artifact_ids", &AssemblyData::artifact_ids)
        .def_readwrite("required_skill_artifact_ids", &AssemblyData::required_skill_artifact_ids)
        .def_readwrite("raw_from_sequence", &AssemblyData::raw_from_sequence)
        .def_readwrite("raw_through_sequence", &AssemblyData::raw_through_sequence)
        .def_readwrite("estimated_input_tokens", &AssemblyData::estimated_input_tokens)
        .def_readwrite("mandatory_input_tokens", &AssemblyData::mandatory_input_tokens);
    // ControlledProvider.dispatch passes this receipt's id to assembled_request. If a request was
    // assembled from this receipt, that assembled form is sent instead of the request given;
    // otherwise a copy of the given request is sent.
    py::class_<Assembly>(module, "ContextAssemblyReceipt")
        .def("__repr__",
             repr_showing({"id", "context_epoch_id", "artifact_ids", "raw_from_sequence",
                           "raw_through_sequence", "estimated_input_tokens"}))
        .def_static("create", &Assembly::create)
        .def_static("parse", &Assembly::parse)
        .def_property_readonly("context_epoch_id", &Assembly::context_epoch_id)
        .def_property_readonly("normalized_request_digest", &Assembly::normalized_request_digest)
        .def_property_readonly("message_window_digest", &Assembly::message_window_digest)
        .def_property_readonly("artifact_ids", &Assembly::artifact_ids)
        .def_property_readonly("required_skill_artifact_ids",
                               &Assembly::required_skill_artifact_ids)
        .def_property_readonly("raw_from_sequence", &Assembly::raw_from_sequence)
        .def_property_readonly("raw_through_sequence", &Assembly::raw_through_sequence)
        .def_property_readonly("estimated_input_tokens", &Assembly::estimated_input_tokens)
        .def_property_readonly("mandatory_input_tokens", &Assembly::mandatory_input_tokens)
        .def_property_readonly("id", &Assembly::id)
        .def("serialize_canonical", &Assembly::serialize_canonical);
}

}  // namespace

// The epoch is registered first because the assembly receipt is made together with an epoch.
// pybind11 writes a function's signature text when the function is defined, and any type not yet
// registered shows up there under its C++ name instead of ContextEpoch.
void bind_epochs_and_assembly_receipts(py::module_& module) {
    bind_epoch(module);
    bind_assembly_receipt(module);
}

void bind_transform_receipts(py::module_& module) {
    // A plain pair of settable id lists with no create or parse; the repr shows both.
    py::class_<RuntimeContextRequirements>(module, "RuntimeContextRequirements")
        .def("__repr__", repr_showing({"required_artifact_ids", "required_skill_artifact_ids"}))
        .def(py::init<>())
        .def_readwrite("required_artifact_ids", &RuntimeContextRequirements::required_artifact_ids)
        .def_readwrite("required_skill_artifact_ids",
                       &RuntimeContextRequirements::required_skill_artifact_ids);
    // Of the five fields, only preserved_required_artifact_ids is left out of the repr.
    py::class_<TransformData>(module, "ContextTransformReceiptData")
        .def("__repr__", repr_showing({"source_context_epoch_id", "transformer_identity",
                                       "input_artifact_ids", "output_artifact_ids"}))
        .def(py::init<>())
        .def_readwrite("source_context_epoch_id", &TransformData::source_context_epoch_id)
        .def_readwrite("transformer_identity", &TransformData::transformer_identity)
        .def_readwrite("input_artifact_ids", &TransformData::input_artifact_ids)
        .def_readwrite("output_artifact_ids", &TransformData::output_artifact_ids)
        .def_readwrite("preserved_required_artifact_ids",
                       &TransformData::preserved_required_artifact_ids);
    // This has the same shape as the other receipts: it is built only by create or parse, its
    // fields are read-only, and id and serialize_canonical come from the engine.
    // source_context_epoch_id links it to an epoch by id, not to an epoch object.
    py::class_<Transform>(module, "ContextTransformReceipt")
        .def("__repr__", repr_showing({"id", "source_context_epoch_id", "transformer_identity",
                                       "input_artifact_ids", "output_artifact_ids"}))
        .def_static("create", &Transform::create)
        .def_static("parse", &Transform::parse)
        .def_property_readonly("source_context_epoch_id", &Transform::source_context_epoch_id)
        .def_property_readonly("transformer_identity", &Transform::transformer_identity)
        .def_property_readonly("input_artifact_ids", &Transform::input_artifact_ids)
        .def_property_readonly("output_artifact_ids", &Transform::output_artifact_ids)
        .def_property_readonly("preserved_required_artifact_ids",
                               &Transform::preserved_required_artifact_ids)
        .def_property_readonly("id", &Transform::id)
        .def("serialize_canonical", &Transform::serialize_canonical);
    // Bound with no argument names and with the GIL held, so Python must call it positionally, and
    // other Python threads are blocked while it runs. What it returns or raises is whatever the
    // engine function returns or raises.
    module.def("validate_context_transform_receipt", &validate_context_transform_receipt);
}

}  // namespace brindlax::pybind
