// ProviderEvent and its records: one event of a provider call as a Python observer receives it.
// `kind` names the event and `value` is a new record object holding a copy of it. Only the
// engine makes events; every record is read-only, nested records, ids and enumerations read as
// views that keep their owner alive, and JSON documents read as new Python values.

#include <pybind11/stl.h>

#include <array>
#include <string_view>
#include <type_traits>

#include "brindlax/pybind/provider_event.hpp"
#include "brindlax/pybind/sdk_json.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"
#include "native_views.hpp"

namespace brindlax::pybind {
namespace {

// Maps a variant index to the event's name, for example index 3 to "PartDelta"; the order must
// follow the alternatives of qarn::StreamEvent and OwnedEvent::value, because kind indexes this
// array with value.index().
constexpr std::array<std::string_view, 12> kEventKinds = {
    "Begin",       "MessageBegin", "PartBegin", "PartDelta", "PartSeal", "MessageSeal",
    "UsageUpdate", "Stop",         "Commit",    "Fail",      "RawWire",  "ResponseEnvelope"};

// These checks compare counts only, so a reordering of alternatives still compiles; the names must
// be kept in the same order by hand.
static_assert(std::variant_size_v<qarn::StreamEvent> == kEventKinds.size());
static_assert(std::variant_size_v<decltype(OwnedEvent::value)> == kEventKinds.size());

using PartHeaderClass = py::class_<qarn::PartHeader>;
using MessageBeginClass = py::class_<qarn::MessageBegin>;
using MessageSealClass = py::class_<qarn::MessageSeal>;
using ResponseEnvelopeClass = py::class_<qarn::ResponseEnvelope>;

// Carries the four class objects that bind_provider_events gives JSON or context properties once
// bind_event_records has returned.
struct EventRecordClasses {
    PartHeaderClass part_header;
    MessageBeginClass message_begin;
    MessageSealClass message_seal;
    ResponseEnvelopeClass response_envelope;
};

// An empty native_context reads as None; otherwise it is wrapped in a NativeContextView and cast
// to that registered class.
py::object native_context(const qarn::MessageBegin& begin) {
    if (!begin.native_context) return py::none();
    return py::cast(NativeContextView{begin.native_context});
}

// The records up to ProviderResponseEnvelope, returning those that get JSON properties later.
EventRecordClasses bind_event_records(py::module_& module) {
    // No class in this function binds a constructor, so Python can read these records but never
    // create them.
    py::class_<qarn::LocalId>(module, "ProviderLocalId")
        .def("__repr__", repr_showing({"value"}))
        .def_readonly("value", &qarn::LocalId::value);
    PartHeaderClass part_header(module, "ProviderPartHeader");
    part_header.def("__repr__", repr_showing({"wire_id", "name", "tool_kind", "wire_type"}));
    part_header.def_readonly("wire_id", &qarn::PartHeader::wire_id)
        .def_readonly("name", &qarn::PartHeader::name)
        .def_readonly("tool_kind", &qarn::PartHeader::tool_kind)
        .def_readonly("wire_type", &qarn::PartHeader::wire_type);
    py::class_<qarn::Begin>(module, "ProviderBegin")
        .def("__repr__", repr_showing({"generation"}))
        .def_readonly("generation", &qarn::Begin::generation);
    MessageBeginClass message_begin(module, "ProviderMessageBegin");
    message_begin.def("__repr__", repr_showing({"message", "vendor_id", "role"}));
    message_begin.def_readonly("message", &qarn::MessageBegin::message)
        .def_readonly("vendor_id", &qarn::MessageBegin::vendor_id)
        .def_readonly("role", &qarn::MessageBegin::role);
    // order is readable but is left out of the repr's names.
    py::class_<qarn::PartBegin>(module, "ProviderPartBegin")
        .def("__repr__", repr_showing({"message", "part", "kind", "header"}))
        .def_readonly("message", &qarn::PartBegin::message)
        .def_readonly("part", &qarn::PartBegin::part)
        .def_readonly("kind", &qarn::PartBegin::kind)
        .def_readonly("header", &qarn::PartBegin::header)
        .def_readonly("order", &qarn::PartBegin::order);
    MessageSealClass message_seal(module, "ProviderMessageSeal");
    message_seal.def("__repr__", repr_showing({"message"}));
    message_seal.def_readonly("message", &qarn::MessageSeal::message);
    py::class_<qarn::UsageUpdate>(module, "ProviderUsageUpdate")
        .def("__repr__", repr_showing({"snapshot"}))
        .def_readonly("snapshot", &qarn::UsageUpdate::snapshot);
    py::class_<qarn::Stop>(module, "ProviderStop")
        .def("__repr__", repr_showing({"reason"}))
        .def_readonly("reason", &qarn::Stop::reason);
    py::class_<qarn::Commit>(module, "ProviderCommit")
        .def("__repr__", repr_showing({"evidence"}))
        .def_readonly("evidence", &qarn::Commit::evidence);
    py::class_<qarn::Fail>(module, "ProviderFail")
        .def("__repr__", repr_showing({"error"}))
        .def_readonly("error", &qarn::Fail::error);
    // The repr names payload, which bind_provider_events adds afterwards as a JSON property.
    ResponseEnvelopeClass response_envelope(module, "ProviderResponseEnvelope");
    response_envelope.def("__repr__", repr_showing({"payload"}));
    return {part_header, message_begin, message_seal, response_envelope};
}

// OwnedDelta and OwnedSeal receive no later additions, so the seal's wire_metadata JSON property
// is defined right here.
void bind_owned_records(py::module_& module) {
    py::class_<OwnedDelta>(module, "ProviderPartDelta")
        .def("__repr__", repr_showing({"part", "kind", "bytes", "channel"}))
        .def_readonly("part", &OwnedDelta::part)
        .def_readonly("kind", &OwnedDelta::kind)
        .def_readonly("bytes", &OwnedDelta::bytes)
        .def_readonly("channel", &OwnedDelta::channel);
    py::class_<OwnedSeal> seal(module, "ProviderPartSeal");
    seal.def("__repr__", repr_showing({"part", "snapshot"}));
    seal.def_readonly("part", &OwnedSeal::part).def_readonly("snapshot", &OwnedSeal::snapshot);
    def_sdk_json_readonly(seal, "wire_metadata", &OwnedSeal::wire_metadata);
}

// A new object of the alternative's class, holding a copy of it.
py::object event_value(const OwnedEvent& event) {
    return std::visit(
        [](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            // Record(record) makes an explicit copy, and pybind11 moves an rvalue into a new
            // Python object, so the value stays valid after its ProviderEvent is gone.
            return py::cast(Record(record));
        },
        event.value);
}

}  // namespace

// The registration order is fixed: the four JSON and context properties come once
// ProviderResponseEnvelope exists, before the owned delta and seal records.
void bind_provider_events(py::module_& module) {
    EventRecordClasses records = bind_event_records(module);
    def_sdk_json_readonly(records.part_header, "wire_metadata", &qarn::PartHeader::wire_metadata);
    def_sdk_json_readonly(records.message_seal, "wire_output", &qarn::MessageSeal::wire_output);
    def_sdk_json_readonly(records.response_envelope, "payload", &qarn::ResponseEnvelope::payload);
    // Computed on every read through native_context, so each read wraps the current pointer anew.
    records.message_begin.def_property_readonly("native_context", &native_context);
    bind_owned_records(module);
    // Registered last; value casts each alternative to its record class, so all of those classes
    // have to be registered before value is read.
    py::class_<OwnedEvent>(module, "ProviderEvent")
        .def("__repr__", repr_showing({"kind", "value"}))
        .def_property_readonly(
            "kind", [](const OwnedEvent& event) { return kEventKinds[event.value.index()]; })
        .def_property_readonly("value", &event_value);
}

}  // namespace brindlax::pybind
