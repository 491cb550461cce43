#pragma once

#include <string>
#include <string_view>

namespace qarn {

// SHA-256 of data: the 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace qarn
