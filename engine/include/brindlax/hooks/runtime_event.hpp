#pragma once

// What happened at a fixed point of a run, as hooks see it.

#include <string>

#include "brindlax/json.hpp"

namespace brindlax {

struct RuntimeEvent {
    std::string type;         // what happened, e.g. "provider.request"
    std::string owner_scope;  // who the run belongs to; may be empty
    std::string run_id;       // may be empty
    json data;                // the details, an object
};

// The whole event as one JSON object {"type", "owner_scope", "run_id", "data"}.
json runtime_event_document(const RuntimeEvent& event);

}  // namespace brindlax
