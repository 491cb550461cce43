#pragma once

// The keys the strict definition schema knows at each level. The compiler refuses any other
// key that is not an "x-" annotation; the legacy upgrade keeps such keys as annotations.

#include <span>
#include <string_view>

namespace brindlax::graph::definition_keys {

using Keys = std::span<const std::string_view>;

inline constexpr std::string_view kGraph[] = {"schema_version", "name",  "retry_policy",
                                              "channels",       "nodes", "edges"};
inline constexpr std::string_view kChannel[] = {"reducer", "default"};
inline constexpr std::string_view kNode[] = {"type", "config", "retry_policy", "cache"};
inline constexpr std::string_view kEdge[] = {"from", "to", "condition", "routes"};
inline constexpr std::string_view kRetryPolicy[] = {
    "max_retries", "initial_delay_ms", "backoff_multiplier", "max_delay_ms", "jitter_pct"};
inline constexpr std::string_view kCache[] = {"enabled", "scope"};

inline bool is_annotation(std::string_view key) { return key.starts_with("x-"); }

// Known at a level, or an annotation.
inline bool is_allowed(Keys known, std::string_view key) {
    for (auto candidate : known) {
        if (candidate == key) return true;
    }
    return is_annotation(key);
}

}  // namespace brindlax::graph::definition_keys
