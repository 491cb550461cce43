#pragma once

// What the engine knows of each API family it speaks, beyond what a policy can change: where
// the API key goes by default and which header carries the API version.

#include <string>
#include <string_view>

namespace qarn::descriptor {

struct WireFamily {
    std::string_view id;
    std::string_view api_key_header;  // lower case
    std::string_view api_key_scheme;  // written before the key, empty for the bare key
    std::string_view version_header;  // empty when the family sends no version header
};

// The family called `id`, or null when the engine does not speak it.
const WireFamily* find_wire_family(std::string_view id);

// "openai.chat, anthropic.messages, ..." for messages.
std::string wire_family_names();

}  // namespace qarn::descriptor
