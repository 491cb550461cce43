#pragma once

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

#include "brindlax/json.hpp"

namespace brindlax {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4 bytes), or 0 when
// none starts there or `text` is empty.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

// Whether `text` is valid UTF-8 from end to end.
bool is_valid_utf8(std::string_view text) noexcept;
// Whether every string of `value`, object keys included, is valid UTF-8: whether its JSON text
// can be written.
bool is_valid_utf8_json(const json& value);

// `text` with every byte that starts no valid sequence replaced by U+FFFD: a name as an error
// message may quote it, so that the message is itself valid text.
std::string valid_utf8(std::string_view text);

}  // namespace brindlax
