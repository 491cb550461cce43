#pragma once

// What happened at a fixed point of a run, as hooks see it.

#include <memory>
#include <string>

#include "brindlax/json.hpp"

namespace brindlax {

struct RuntimeEvent {
    std::string type;         // what happened, e.g. "provider.request"
    std::string owner_scope;  // who the run belongs to; may be empty
    std::string run_id;       // may be empty
    // The details, an object. Shared and never changed once made: a request's event holds its
    // whole window, which the hooks' inputs, their journal and their callbacks share, not copy.
    std::shared_ptr<const json> data;
};

// The event's details; null when it carries none.
const json& runtime_event_data(const RuntimeEvent& event);

// The whole event as one JSON object {"type", "owner_scope", "run_id", "data"}.
json runtime_event_document(const RuntimeEvent& event);

}  // namespace brindlax
