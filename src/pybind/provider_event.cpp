/*
 * Converts provider stream events between a viewing form and an owning form. own_event copies a
 * delta's bytes and a seal's snapshot into strings, so the event outlives the buffers it viewed.
 * view_event builds a qarn::StreamEvent whose seal snapshot views the OwnedSeal's string, so that
 * result must not outlive its OwnedEvent. Any other record type is passed through unchanged both
 * ways.
 */
#include "brindlax/pybind/provider_event.hpp"

#include <type_traits>

namespace brindlax::pybind {

OwnedEvent own_event(const qarn::StreamEvent& event) {
    return std::visit(
        [](const auto& record) -> OwnedEvent {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, qarn::PartDelta>) {
                return {OwnedDelta{record.part, record.kind, std::string(record.bytes),
                                   record.channel}};
            } else if constexpr (std::is_same_v<Record, qarn::PartSeal>) {
                std::optional<std::string> snapshot;
                // An absent snapshot stays absent. A present one, even an empty one, is copied.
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

}  // namespace brindlax::pybind
