#pragma once

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace brindlax {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4 bytes), or 0 when
// none starts there or `text` is empty.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

}  // namespace brindlax
