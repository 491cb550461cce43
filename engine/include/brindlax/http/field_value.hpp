#pragma once

// What HTTP allows in a header field value (RFC 9110, section 5.5): visible characters, spaces,
// tabs and bytes from 0x80 up. Any other control character is refused before a header is built:
// a CR or LF would start a header of its own, a NUL would cut the value short, and servers reject
// or misread the rest.

#include <algorithm>
#include <string_view>

namespace brindlax::http {

inline bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

}  // namespace brindlax::http
