#pragma once

#include <cstdint>
#include <optional>

namespace brindlax {

// Bounds on what a request's provider-event observer is handed; an empty bound is no bound.
struct ProviderObserverLimits {
    std::optional<std::uint64_t> max_events;
    std::optional<std::uint64_t> max_bytes;
};

}  // namespace brindlax
