#pragma once

// Options that only the Gemini wire family understands.

#include <cstdint>
#include <string>
#include <vector>

namespace qarn::gemini {

// Which earlier messages a request may carry: only those this family produced, or also those of
// other families, turned into portable content.
enum class HistoryMode : std::int32_t { NativeOnly = 0, PortableForeign = 1 };

enum class ThinkingLevel : std::int32_t { Minimal = 0, Low = 1, Medium = 2, High = 3 };

enum class SafetyCategory : std::int32_t {
    Harassment = 0,
    HateSpeech = 1,
    SexuallyExplicit = 2,
    DangerousContent = 3,
    CivicIntegrity = 4
};

enum class SafetyThreshold : std::int32_t {
    BlockNone = 0,
    BlockOnlyHigh = 1,
    BlockMediumAndAbove = 2,
    BlockLowAndAbove = 3,
    Off = 4
};

// How strictly the provider filters one category of harm.
struct SafetySetting {
    SafetyCategory category = SafetyCategory::Harassment;
    SafetyThreshold threshold = SafetyThreshold::BlockMediumAndAbove;
};

enum class ToolChoiceMode : std::int32_t {
    Auto = 0,      // the model decides
    Any = 1,       // the model must call one of the allowed functions
    None_ = 2,     // the model must not call a function
    Validated = 3  // the model decides, and any call it makes is checked against the schemas
};

struct ToolChoice {
    ToolChoiceMode mode = ToolChoiceMode::Auto;
    std::vector<std::string> allowed_function_names;  // empty: every declared function
};

}  // namespace qarn::gemini
