#pragma once

// One event of a provider's response exactly as it came over the wire, kept for the record.

#include <string>

#include "qarn/content_parts.hpp"

namespace qarn {

struct RawWire {
    std::string type;  // the event's type as the provider names it
    SharedDocument payload;
};

}  // namespace qarn
