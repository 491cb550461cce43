#pragma once

// Text from outside made fit for an error message: what a provider says in an error body, what an
// MCP server writes to its error output, ends up in exceptions that applications log.

#include <cstddef>
#include <string>
#include <string_view>

namespace brindlax {

// `text` with every occurrence of `secret` (when it is not empty) replaced by "[redacted]",
// bytes that are not UTF-8 and control characters replaced by U+FFFD, and cut to at most
// `max_bytes` bytes at a character boundary ("..." marks a cut).
std::string safe_text(std::string_view text, std::string_view secret, std::size_t max_bytes = 500);

}  // namespace brindlax
