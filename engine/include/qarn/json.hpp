#pragma once

// The wire library's JSON: documents received from or sent to a provider, parsed under limits
// so that outside data can never exhaust memory or the stack.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace qarn::json {

// One JSON value. Objects keep their members in the order the text gave them, so a document
// dumps back the way the provider wrote it.
using Value = nlohmann::ordered_json;

// Bounds on the text handed to parse().
struct Limits {
    std::size_t max_bytes = 0;  // length of the text in bytes
    std::size_t max_depth = 0;  // arrays and objects nested in one another; a scalar has depth 0
};

// The limits under which values from outside are admitted into the wire model.
inline constexpr Limits kWireLimits{1048576, 64};

// A parsed document. Documents are never changed after parsing, so one may be shared freely
// between threads and between copies of the records that carry it.
class Document {
  public:
    explicit Document(Value root) : root_(std::move(root)) {}

    const Value& root() const noexcept { return root_; }

  private:
    Value root_;
};

// Thrown by parse() when the text is too long, nests too deep or is not JSON.
class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON text. The parser keeps its own stack on the heap, so hostile nesting is
// refused by the depth limit, never by running out of native stack.
Document parse(std::string_view text, const Limits& limits);

}  // namespace qarn::json
