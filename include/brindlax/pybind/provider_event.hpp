#pragma once

// OwnedEvent, the object behind Python ProviderEvent: the binding's own copy of one engine
// stream event. The engine's delta bytes and seal snapshot are views valid only while the
// observer runs, so an owned event keeps its own copy of them; everything else is copied, and
// shared documents are shared. A ProviderEvent therefore outlives the call that reported it.

#include <optional>
#include <string>
#include <variant>

#include "qarn/stream_event.hpp"

namespace brindlax::pybind {

struct OwnedDelta {
    qarn::LocalId part;
    qarn::PartKind kind = qarn::PartKind::Text;
    std::string bytes;
    qarn::DeltaChannel channel = qarn::DeltaChannel::Content;
};

struct OwnedSeal {
    qarn::LocalId part;
    std::optional<std::string> snapshot;
    qarn::SharedDocument wire_metadata;
};

// Alternatives at the positions of qarn::StreamEvent's.
struct OwnedEvent {
    std::variant<qarn::Begin, qarn::MessageBegin, qarn::PartBegin, OwnedDelta, OwnedSeal,
                 qarn::MessageSeal, qarn::UsageUpdate, qarn::Stop, qarn::Commit, qarn::Fail,
                 qarn::RawWire, qarn::ResponseEnvelope>
        value;
};

OwnedEvent own_event(const qarn::StreamEvent& event);

// An engine event at the same position whose delta bytes and seal snapshot are views into
// `event`, which must outlive it.
qarn::StreamEvent view_event(const OwnedEvent& event);

}  // namespace brindlax::pybind
