#pragma once

// Options that only the messages wire family understands.

#include <cstdint>
#include <optional>
#include <string>

namespace qarn::messages {

enum class ThinkingMode : std::int32_t { Manual = 0, Adaptive = 1, Disabled = 2 };

enum class OutputEffort : std::int32_t { Low = 0, Medium = 1, High = 2, Max = 3 };

// How long the provider keeps a cached prompt prefix.
enum class CacheTtl : std::int32_t { FiveMinutes = 0, OneHour = 1 };

// Marks the request's prompt prefix for caching; no ttl means the provider's default.
struct CacheControl {
    std::optional<CacheTtl> ttl;
};

enum class ToolChoiceMode : std::int32_t {
    Auto = 0,   // the model decides
    Any = 1,    // the model must call some tool
    None_ = 2,  // the model must not call a tool
    Tool = 3    // the model must call the tool named in ToolChoice::name
};

struct ToolChoice {
    ToolChoiceMode mode = ToolChoiceMode::Auto;
    std::string name;
    std::optional<bool> disable_parallel_tool_use;
};

}  // namespace qarn::messages
