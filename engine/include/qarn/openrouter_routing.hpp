#pragma once

// Routing preferences for requests that go through the OpenRouter routing service. Every member
// left empty is left out of the request, so the service applies its own default.

#include <optional>
#include <string>
#include <vector>

namespace qarn {

struct OpenRouterRouting {
    std::optional<bool> zdr;  // only upstreams that retain no data
    std::optional<bool> allow_fallbacks;
    std::optional<bool> require_parameters;  // only upstreams that honour every control sent
    std::vector<std::string> only;           // upstream names to choose from
    std::vector<std::string> order;          // upstream names to try first, in this order
    std::vector<std::string> ignore;         // upstream names never to use
    std::optional<std::string> data_collection;
};

}  // namespace qarn
