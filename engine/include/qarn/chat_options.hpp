#pragma once

// Options that only the chat completions wire family understands.

#include <cstdint>
#include <optional>
#include <string>

namespace qarn::chat {

// The reasoning block of a chat request; every member left empty is left out of the request.
struct ReasoningOptions {
    std::optional<std::string> effort;
    std::optional<std::uint64_t> max_tokens;
    std::optional<bool> exclude;  // reason, but return no reasoning text
    std::optional<bool> enabled;
};

}  // namespace qarn::chat
