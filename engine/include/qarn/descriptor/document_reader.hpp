#pragma once

// Strict reading of the JSON configuration documents (descriptors, descriptor policies,
// runtime policies): bounded parsing, then typed member access in which every refusal names
// the member's path, so an operator can find the line to fix.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/json.hpp"
#include "qarn/descriptor/load_failure.hpp"

namespace qarn::descriptor {

// Size bounds of one document.
struct JsonBounds {
    std::uint64_t max_bytes = 0;
    std::uint64_t max_depth = 0;
};

// A place in a document: the failure code to report there and the dotted member path
// ("descriptor.headers", "policy.families[2].bindings").
struct Where {
    std::string code;
    std::string path;

    Where member(std::string_view key) const;
    Where element(std::size_t index) const;
    [[noreturn]] void fail(const std::string& message) const;
};

// Parses strict JSON no longer than bounds.max_bytes and no deeper than bounds.max_depth, in
// which no object names a member twice. Throws LoadError with code "malformed_json",
// "document_too_large" or "document_too_deep" at `where`.
brindlax::json parse_document(std::string_view text, JsonBounds bounds, const Where& where);

// Typed reads of one value; each throws LoadError at `where` when the value does not fit.
const brindlax::json& expect_object(const brindlax::json& value, const Where& where);
const brindlax::json& expect_array(const brindlax::json& value, const Where& where);
std::string read_string(const brindlax::json& value, const Where& where);
std::string read_nonempty_string(const brindlax::json& value, const Where& where);
std::uint64_t read_unsigned(const brindlax::json& value, const Where& where);
double read_number(const brindlax::json& value, const Where& where);
bool read_bool(const brindlax::json& value, const Where& where);
// An array of distinct non-empty strings.
std::vector<std::string> read_string_list(const brindlax::json& value, const Where& where);

// Reads the members of one object. finish() refuses every member that was never asked for,
// so a misspelt member name is reported instead of silently ignored.
class ObjectReader {
  public:
    ObjectReader(const brindlax::json& value, Where where);

    const Where& where() const { return where_; }
    Where where(std::string_view key) const { return where_.member(key); }

    // The member's value; a missing member is refused.
    const brindlax::json& required(std::string_view key);
    // The member's value, or null when it is absent or JSON null.
    const brindlax::json* optional(std::string_view key);

    std::string nonempty_string(std::string_view key);
    std::uint64_t unsigned_integer(std::string_view key);
    double number(std::string_view key);
    bool boolean(std::string_view key);
    std::vector<std::string> string_list(std::string_view key);
    ObjectReader object(std::string_view key);

    void finish() const;

  private:
    const brindlax::json& object_;
    Where where_;
    std::set<std::string, std::less<>> read_;
};

}  // namespace qarn::descriptor
