/*
 * Maps each native context family to its dotted name. A value outside the five named members falls
 * out of the switch and throws invalid_argument, with the value's number in the message.
 */
#include "qarn/native_context.hpp"

#include <stdexcept>
#include <string>

namespace qarn {

std::string_view NativeContext::family_name(Family family) {
    switch (family) {
        case Family::OpenAiChat:
            return "openai.chat";
        case Family::OpenAiResponses:
            return "openai.responses";
        case Family::AnthropicMessages:
            return "anthropic.messages";
        case Family::GoogleGenerate:
            return "google.generate";
        case Family::GoogleInteractions:
            return "google.interactions";
    }
    throw std::invalid_argument("Unknown native context family " +
                                std::to_string(static_cast<std::int32_t>(family)));
}

}  // namespace qarn
