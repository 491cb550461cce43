#pragma once

// The text json::dump() writes (no indent, UTF-8 kept as it is, invalid UTF-8 refused with the
// same json::type_error), written without nlohmann's serializer. Its setup (a shared output
// adapter, the locale, a cleared buffer) costs more than the text of a small value, and a
// checkpoint save writes several small values.

#include <string>
#include <string_view>

#include "brindlax/json.hpp"

namespace brindlax {

void append_json_text(std::string& out, const json& value);
std::string json_text(const json& value);
// A JSON string holding `text`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace brindlax
