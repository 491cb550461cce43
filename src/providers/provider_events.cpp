// ProviderEvent: one event of a provider call as a Python observer receives it. For now it tells
// which event it is (`kind`); the event records themselves are not bound yet.

#include <array>
#include <string_view>
#include <type_traits>

#include "llm_registrations.hpp"
#include "provider_event.hpp"

namespace brindlax::pybind {
namespace {

constexpr std::array<std::string_view, 12> kEventKinds = {
    "Begin",       "MessageBegin", "PartBegin", "PartDelta", "PartSeal", "MessageSeal",
    "UsageUpdate", "Stop",         "Commit",    "Fail",      "RawWire",  "ResponseEnvelope"};

static_assert(std::variant_size_v<qarn::StreamEvent> == kEventKinds.size());
static_assert(std::variant_size_v<decltype(OwnedEvent::value)> == kEventKinds.size());

}  // namespace

OwnedEvent own_event(const qarn::StreamEvent& event) {
    return std::visit(
        [](const auto& record) -> OwnedEvent {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, qarn::PartDelta>) {
                return {OwnedDelta{record.part, record.kind, std::string(record.bytes),
                                   record.channel}};
            } else if constexpr (std::is_same_v<Record, qarn::PartSeal>) {
                std::optional<std::string> snapshot;
                if (record.snapshot) snapshot.emplace(*record.snapshot);
                return {OwnedSeal{record.part, std::move(snapshot), record.wire_metadata}};
            } else {
                return {record};
            }
        },
        event);
}

qarn::StreamEvent view_event(const OwnedEvent& event) {
    return std::visit(
        [](const auto& record) -> qarn::StreamEvent {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, OwnedDelta>) {
                return qarn::PartDelta{record.part, record.kind, record.bytes, record.channel};
            } else if constexpr (std::is_same_v<Record, OwnedSeal>) {
                std::optional<std::string_view> snapshot;
                if (record.snapshot) snapshot.emplace(*record.snapshot);
                return qarn::PartSeal{record.part, snapshot, record.wire_metadata};
            } else {
                return record;
            }
        },
        event.value);
}

void bind_provider_events(py::module_& module) {
    py::class_<OwnedEvent>(module, "ProviderEvent")
        .def_property_readonly(
            "kind", [](const OwnedEvent& event) { return kEventKinds[event.value.index()]; });
}

}  // namespace brindlax::pybind
