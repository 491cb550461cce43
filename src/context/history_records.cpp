// Runtime history records and context artifacts: the mutable Data records Python fills in, and
// the immutable canonical objects only the engine makes, by create or parse.

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "brindlax/context/context_artifact.hpp"
#include "brindlax/context/history_record.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "context_registrations.hpp"
#include "qarn/native_archive.hpp"

namespace brindlax::pybind {
namespace {

using Record = RuntimeHistoryRecord;
using RecordData = RuntimeHistoryRecordData;

// None means absent: a JSON null payload cannot be stored from Python.
void def_source_payload(py::class_<RecordData>& cls) {
    // Each read builds a new Python value from the stored JSON, so changing the returned object
    // does not change the record. To change the payload, assign the property.
    cls.def_property(
        "source_payload",
        [](const RecordData& data) -> py::object {
            // An unset payload reads as None without calling the converter at all.
            if (!data.source_payload) return py::none();
            return json_to_python(*data.source_payload);
        },
        [](RecordData& data, const py::object& value) {
            if (value.is_none()) {
                data.source_payload.reset();
            } else {
                // The conversion finishes before the assignment. If python_to_json throws, the
                // payload that was there before is left untouched.
                data.source_payload = python_to_json(value);
            }
        });
}

void bind_history_record_data(py::module_& module) {
    py::class_<RecordData> cls(module, "RuntimeHistoryRecordData");
    // The repr leaves out source_payload, source_media_type and predecessor_id.
    cls.def("__repr__", repr_showing({"feed_id", "sequence", "message_id", "trust", "message"}));
    cls.def(py::init<>())
        .def_readwrite("feed_id", &RecordData::feed_id)
        .def_readwrite("sequence", &RecordData::sequence)
        .def_readwrite("message_id", &RecordData::message_id)
        .def_readwrite("trust", &RecordData::trust)
        .def_readwrite("message", &RecordData::message);
    // source_payload needs conversion in both directions, so it goes through the property above
    // instead of def_readwrite.
    def_source_payload(cls);
    cls.def_readwrite("source_media_type", &RecordData::source_media_type)
        .def_readwrite("predecessor_id", &RecordData::predecessor_id);
}

// Texts are copied before the GIL is released, so no other thread can change them meanwhile.
Record parse_history_record(std::string stored_bytes,
                            const std::shared_ptr<qarn::NativeArchive>& archive,
                            std::string owner_id) {
    // The guard lasts until the function returns, so parse runs without the GIL. The result
    // becomes a Python object only after the return, once the GIL is held again. archive defaults
    // to None, which arrives here as an empty shared_ptr.
    GilReleasedForEngineCall no_gil;
    return Record::parse(stored_bytes, archive, owner_id);
}

// This is registered after the no-argument form under the same name, so pybind11 tries that form
// first. A call that passes archive and owner_id falls through to this one, which releases the
// GIL; the no-argument form does not.
std::string serialize_with_archive(const Record& record,
                                   const std::shared_ptr<qarn::NativeArchive>& archive,
                                   std::string owner_id) {
    GilReleasedForEngineCall no_gil;
    return record.serialize_canonical(archive, owner_id);
}

// create is bound directly and keeps the GIL. message is read through a lambda whose deduced
// return type is a value, so Python gets a copy and cannot change the record through it.
void bind_history_record(py::module_& module) {
    py::class_<Record>(module, "RuntimeHistoryRecord")
        .def("__repr__",
             repr_showing({"id", "feed_id", "sequence", "message_id", "trust", "message"}))
        .def_static("create", &Record::create)
        .def_static("parse", &parse_history_record, py::arg("stored_bytes"),
                    py::arg("archive") = py::none(), py::arg("owner_id") = "")
        .def_property_readonly("feed_id", &Record::feed_id)
        .def_property_readonly("sequence", &Record::sequence)
        .def_property_readonly("message_id", &Record::message_id)
        .def_property_readonly("trust", &Record::trust)
        .def_property_readonly("message", [](const Record& record) { return record.message(); })
        .def_property_readonly("predecessor_id", &Record::predecessor_id)
        .def_property_readonly("id", &Record::id)
        .def("serialize_canonical", py::overload_cast<>(&Record::serialize_canonical, py::const_))
        .def("serialize_canonical", &serialize_with_archive, py::arg("archive"),
             py::arg("owner_id"));
}

void bind_artifact_data(py::module_& module) {
    py::class_<ContextArtifactData> cls(module, "ContextArtifactData");
    // The repr leaves out source_digest, placement, priority, required and content.
    cls.def("__repr__",
            repr_showing({"kind", "producer_id", "source_feed_id", "covers_from_sequence",
                          "covers_through_sequence", "media_type"}));
    cls.def(py::init<>())
        .def_readwrite("kind", &ContextArtifactData::kind)
        .def_readwrite("producer_id", &ContextArtifactData::producer_id)
        .def_readwrite("source_digest", &ContextArtifactData::source_digest)
        .def_readwrite("source_feed_id", &ContextArtifactData::source_feed_id)
        .def_readwrite("covers_from_sequence", &ContextArtifactData::covers_from_sequence)
        .def_readwrite("covers_through_sequence", &ContextArtifactData::covers_through_sequence)
        .def_readwrite("media_type", &ContextArtifactData::media_type)
        .def_readwrite("placement", &ContextArtifactData::placement)
        .def_readwrite("priority", &ContextArtifactData::priority)
        .def_readwrite("required", &ContextArtifactData::required);
    // content goes through def_json_member rather than def_readwrite, so the JSON value is
    // converted to and from Python.
    def_json_member(cls, "content", &ContextArtifactData::content);
}

void bind_artifact(py::module_& module) {
    // content_digest and id have no Data counterpart; they are read from the engine's artifact.
    // Like source_payload, content is converted afresh on each read, so editing the result changes
    // nothing.
    py::class_<ContextArtifact>(module, "ContextArtifact")
        .def("__repr__",
             repr_showing({"id", "kind", "producer_id", "source_feed_id", "covers_from_sequence",
                           "covers_through_sequence", "content_digest"}))
        .def_static("create", &ContextArtifact::create)
        .def_static("parse", &ContextArtifact::parse)
        .def_property_readonly("kind", &ContextArtifact::kind)
        .def_property_readonly("producer_id", &ContextArtifact::producer_id)
        .def_property_readonly("source_digest", &ContextArtifact::source_digest)
        .def_property_readonly("source_feed_id", &ContextArtifact::source_feed_id)
        .def_property_readonly("covers_from_sequence", &ContextArtifact::covers_from_sequence)
        .def_property_readonly("covers_through_sequence", &ContextArtifact::covers_through_sequence)
        .def_property_readonly("media_type", &ContextArtifact::media_type)
        .def_property_readonly("placement", &ContextArtifact::placement)
        .def_property_readonly("priority", &ContextArtifact::priority)
        .def_property_readonly("required", &ContextArtifact::required)
        .def_property_readonly("content_digest", &ContextArtifact::content_digest)
        .def_property_readonly(
            "content",
            [](const ContextArtifact& artifact) { return json_to_python(artifact.content()); })
        .def_property_readonly("id", &ContextArtifact::id)
        .def("serialize_canonical", &ContextArtifact::serialize_canonical);
}

}  // namespace

// Each Data class is registered before the object built from it. That way, create's signature text
// names the Python class rather than its C++ type.
void bind_history_records_and_artifacts(py::module_& module) {
    bind_history_record_data(module);
    bind_history_record(module);
    bind_artifact_data(module);
    bind_artifact(module);
}

}  // namespace brindlax::pybind
