#pragma once

// Options that only the responses wire family understands.

#include <cstdint>

namespace qarn::responses {

enum class Verbosity : std::int32_t { Low = 0, Medium = 1, High = 2 };

// Whether the provider may drop earlier input that no longer fits the context window.
enum class Truncation : std::int32_t { Disabled = 0, Auto = 1 };

// Extra output the response should include.
enum class Include : std::int32_t {
    ReasoningEncryptedContent = 0,
    WebSearchSources = 1,
    FileSearchResults = 2,
    MessageOutputTextLogprobs = 3,
    ComputerCallOutputImageUrl = 4,
    CodeInterpreterCallOutputs = 5
};

}  // namespace qarn::responses
