#pragma once

// Reading the fields of a JSON object that the engine wrote, strictly: every getter refuses a
// missing field or one of another type, and finish() refuses any field no getter asked for, so a
// stored record reads back exactly or not at all. Errors are std::invalid_argument naming the
// object and the field ("ProgramVersion.program_id must be a string").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/enum_names.hpp"
#include "brindlax/json.hpp"

namespace brindlax {

class JsonFieldReader {
  public:
    // `object` must outlive the reader; `what` names it in errors.
    JsonFieldReader(const json& object, std::string what);

    const std::string& text(const char* key);
    // A string, or null for none.
    std::optional<std::string> optional_text(const char* key);
    std::uint64_t unsigned64(const char* key);
    std::uint32_t unsigned32(const char* key);
    std::int32_t int32(const char* key);
    bool flag(const char* key);
    const json& value(const char* key);  // any JSON value
    const json& object(const char* key);
    const json& array(const char* key);
    const json& object_or_null(const char* key);
    std::vector<std::string> texts(const char* key);
    // A member of an enumeration, written under its name.
    template <class Enum, std::size_t N>
    Enum member(const char* key, const EnumNames<Enum, N>& names) {
        const std::string& name = text(key);
        try {
            return names.value(name);
        } catch (const std::invalid_argument& error) {
            fail(key, std::string("is not a member: ") + error.what());
        }
    }
    // The reader of a nested object field.
    JsonFieldReader nested(const char* key);

    // Whether the object has the field, for fields that stand in for one another.
    bool holds(const char* key) const { return object_.contains(key); }
    const std::string& what() const { return what_; }
    void finish() const;
    // Refuses the field: "<what>.<key> <problem>".
    [[noreturn]] void fail(const char* key, const std::string& problem) const;

  private:
    const json& field(const char* key);
    [[noreturn]] void refuse(const char* key, const char* expected) const;

    const json& object_;
    std::string what_;
    std::set<std::string> read_;
};

}  // namespace brindlax
