#pragma once

// The structured output a request asks of the model.

#include <cstdint>
#include <optional>
#include <string>

#include "qarn/content_parts.hpp"

namespace qarn {

struct ResponseFormat {
    enum class Kind : std::int32_t {
        JsonObject = 0,  // any JSON object
        JsonSchema = 1   // output that follows `schema`
    };

    Kind kind = Kind::JsonObject;
    std::string name;
    std::string description;
    // Never changed once made: a new schema replaces the pointer, so copies keep the old one.
    SharedDocument schema;
    std::optional<bool> strict;
};

}  // namespace qarn
