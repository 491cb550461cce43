#pragma once

// Where a native message came from: the provider wire family and model that produced it.

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

struct NativeContext {
    // The provider wire families this library speaks.
    enum class Family : std::int32_t {
        OpenAiChat = 0,
        OpenAiResponses = 1,
        AnthropicMessages = 2,
        GoogleGenerate = 3,
        GoogleInteractions = 4
    };

    // The family's id as provider descriptors name it, for example "openai.chat".
    static std::string_view family_name(Family family);

    Family family = Family::OpenAiChat;
    std::string model;
    // True when the provider's native items may be sent back to it unchanged on a later turn.
    bool replay_eligible = false;
};

}  // namespace qarn
