#pragma once

#include <string>
#include <string_view>

namespace qarn {

// SHA-256 of data: the 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA-256 of data under key: the 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Whether two byte strings are equal, in a time that does not depend on where they differ.
bool equal_in_constant_time(std::string_view left, std::string_view right);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_text(std::string_view bytes);

// Whether text is what sha256_hex writes: 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace qarn
