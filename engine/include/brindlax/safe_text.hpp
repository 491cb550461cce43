#pragma once

// Text from outside made fit for an error message: what a provider says in an error body, what an
// MCP server writes to its error output, ends up in exceptions that applications log.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlax {

// `text` with every occurrence of `secret` (when it is not empty) replaced by "[redacted]",
// whether written as it is or with JSON string escapes for any of its characters ("\/" for '/',
// "\u002d" or "\u002D" for '-'), as a server that echoes it in JSON may spell it; bytes that are
// not UTF-8 and control characters replaced by U+FFFD, and cut to at most `max_bytes` bytes at a
// character boundary ("..." marks a cut).
std::string safe_text(std::string_view text, std::string_view secret, std::size_t max_bytes = 500);

// The credentials a client sent a server, which the server may repeat in what it answers: every
// text of the server's that goes into an error goes through cleaned().
class SentSecrets {
  public:
    // A key: every occurrence is cleaned, however short. An empty one is no secret.
    void add_key(std::string key);
    // A header's value, and of a "Scheme credential" value (Bearer, Basic) the credential alone: a
    // server may repeat either. Values shorter than a credential could be are left, so that they
    // do not blot out the rest of the text.
    void add_header_value(std::string_view value);

    // `text` as safe_text makes it, with every one of the secrets replaced.
    std::string cleaned(std::string_view text, std::size_t max_bytes = 500) const;
    // The same for the start of a longer text that was cut: a tail that may be the beginning of a
    // secret, in any of its spellings, is dropped as well, since the rest that would show it for
    // one is missing.
    std::string cleaned_start(std::string_view text, std::size_t max_bytes = 500) const;

  private:
    // `text` with the secrets replaced; of a `cut` text, a tail that may begin one is dropped.
    std::string without_secrets(std::string_view text, bool cut) const;

    std::vector<std::string> secrets_;
};

}  // namespace brindlax
