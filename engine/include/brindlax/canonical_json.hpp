#pragma once

#include <string>
#include <string_view>

#include "brindlax/json.hpp"

namespace brindlax {

// The one canonical JSON text of a value, which record ids and content digests are computed
// over: object keys in byte order, no whitespace, integers in decimal, other numbers in the
// shortest form that reads back as the same double, strings as UTF-8 with only the escapes JSON
// requires (control characters as \u00XX). Refuses NaN, infinities and strings that are not
// UTF-8 with std::invalid_argument, since neither has one text that reads back as the same value.
std::string canonical_json_text(const json& value);

// Refuses, as canonical_json_text would, a value without a canonical text, without writing it.
void require_canonical_text(const json& value);

// Reads JSON text that the engine wrote, or a user handed back: the whole text must be one JSON
// value (at most max_depth levels deep), contain no NUL byte and no number beyond the range of a
// double. Refuses anything else with std::invalid_argument naming `what`.
json parse_json_text(std::string_view text, std::string_view what, std::size_t max_depth = 256);

// The digest form every content-addressed id uses: "sha256:" and 64 lower-case hex digits.
std::string sha256_digest(std::string_view text);

// The digest of a value's canonical text.
std::string canonical_digest(const json& value);

}  // namespace brindlax
