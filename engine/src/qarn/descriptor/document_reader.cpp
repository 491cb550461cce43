/*
 * Parses JSON text into a document under byte and depth bounds, and offers typed readers that
 * report each problem as a LoadError carrying a code and a dotted path such as policy.families[2].
 * parse_document checks the size and looks for NUL bytes first. It then feeds the text to
 * BoundedDomBuilder through nlohmann's SAX interface, so an over-deep document or a duplicated
 * member stops parsing at once. ObjectReader reads members by name and records each key it asks
 * for. Its finish() refuses any member never asked for, so it must be called after every read of
 * that object.
 */
#include "qarn/descriptor/document_reader.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qarn::descriptor {
namespace {

using brindlax::json;

std::string describe_position(std::string_view text, std::size_t position) {
    const auto consumed = text.substr(0, std::min(position, text.size()));
    const auto line = 1 + std::count(consumed.begin(), consumed.end(), '\n');
    const auto line_start = consumed.rfind('\n');
    const auto column = line_start == std::string_view::npos ? position : position - line_start - 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ", byte " +
           std::to_string(position);
}

// Uses the code malformed_json and carries the byte offset, so a caller can locate the error
// without the parser's message.
LoadFailure not_json(std::string_view text, std::size_t position, const Where& where) {
    return LoadFailure{
        "malformed_json", where.path, static_cast<std::int64_t>(position),
        where.path + " is not valid JSON (" + describe_position(text, position) + ")"};
}

// Builds the document while parsing, refusing it as soon as it nests too deep or an object
// names a member twice (later members would otherwise silently replace earlier ones).
class BoundedDomBuilder : public nlohmann::json_sax<json> {
  public:
    BoundedDomBuilder(std::string_view text, std::uint64_t max_depth, const Where& where)
        : text_(text), max_depth_(max_depth), where_(where) {}

    json take_document() { return std::move(root_); }
    const std::optional<LoadFailure>& failure() const { return failure_; }

    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The check comes before the slot is made, because object[name] inserts a null member that
    // place() later fills.
    bool key(string_t& name) override {
        json& object = *open_containers_.back();
        if (object.contains(name)) {
            return refuse("malformed_json",
                          where_.path + " names the member \"" + name + "\"" +
                              " twice in one object; keep one of them",
                          -1);
        }
        // member_slot_ is where the value event that follows each key is written.
        member_slot_ = &object[name];
        return true;
    }

    // Returning false stops sax_parse, and parse_document then reads failure_.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        // The parser's own text quotes the document, which may hold a secret by mistake.
        failure_ = not_json(text_, position, where_);
        return false;
    }

  private:
    // Returns where the value now lives, so open() can push it as the innermost container. The
    // stacked pointers stay valid because objects are maps and an array only grows after its
    // previous element, the only open pointer into it, has been closed.
    json* place(json value) {
        if (open_containers_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *open_containers_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_slot_ = std::move(value);
        return member_slot_;
    }

    bool open(json container) {
        // With max_depth 4, four nested containers are accepted and a fifth is refused; scalars do
        // not count toward the depth.
        if (open_containers_.size() >= max_depth_) {
            return refuse(
                "document_too_deep",
                where_.path + " nests deeper than " + std::to_string(max_depth_) + " levels", -1);
        }
        open_containers_.push_back(place(std::move(container)));
        return true;
    }

    // The parser pairs each end event with its start, so the stack is not empty when this pops.
    bool close() {
        open_containers_.pop_back();
        return true;
    }

    // An offset of -1 marks a failure that has no byte position.
    bool refuse(std::string code, std::string message, std::int64_t offset) {
        failure_ = LoadFailure{std::move(code), where_.path, offset, std::move(message)};
        return false;
    }

    std::string_view text_;
    std::uint64_t max_depth_;
    // A reference: the Where must outlive the builder, as it does inside parse_document.
    const Where& where_;
    json root_;
    std::vector<json*> open_containers_;
    json* member_slot_ = nullptr;
    std::optional<LoadFailure> failure_;
};

// Integers of either sign read as "an integer" and other numbers as "a number"; anything not
// matched earlier falls through to "an object".
const char* type_name(const json& value) {
    return value.is_number_integer() || value.is_number_unsigned() ? "an integer"
           : value.is_number()                                     ? "a number"
           : value.is_string()                                     ? "a string"
           : value.is_boolean()                                    ? "a boolean"
           : value.is_null()                                       ? "null"
           : value.is_array()                                      ? "an array"
                                                                   : "an object";
}

[[noreturn]] void refuse_type(const json& value, const Where& where, const char* expected) {
    where.fail(where.path + " must be " + expected + ", not " + type_name(value));
}

}  // namespace

// Paths grow step by step, for example policy, then policy.families, then policy.families[0].
Where Where::member(std::string_view key) const { return {code, path + "." + std::string(key)}; }

Where Where::element(std::size_t index) const {
    return {code, path + "[" + std::to_string(index) + "]"};
}

// Always throws, with offset -1, so callers such as refuse_type never return.
void Where::fail(const std::string& message) const {
    throw LoadError(LoadFailure{code, path, -1, message});
}

// Refuses on length before any parsing and uses the limit itself as the failure offset.
json parse_document(std::string_view text, JsonBounds bounds, const Where& where) {
    if (text.size() > bounds.max_bytes) {
        throw LoadError(LoadFailure{
            "document_too_large", where.path, static_cast<std::int64_t>(bounds.max_bytes),
            where.path + " is " + std::to_string(text.size()) + " bytes long; the limit is " +
                std::to_string(bounds.max_bytes) + " bytes"});
    }
    // The parser reads a NUL byte as the end of the text, which would let anything after it
    // pass unread; JSON text never holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The reported position is the byte after the NUL: for "{}\0x" the NUL sits at 2 and byte
        // 3 is named.
        throw LoadError(not_json(text, nul + 1, where));
    }
    BoundedDomBuilder builder(text, bounds.max_depth, where);
    // The builder returns false on a refusal, which ends the parse with builder.failure() set.
    json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.failure()) {
        throw LoadError(*builder.failure());
    }
    return builder.take_document();
}

const json& expect_object(const json& value, const Where& where) {
    if (!value.is_object()) {
        refuse_type(value, where, "an object");
    }
    return value;
}

const json& expect_array(const json& value, const Where& where) {
    if (!value.is_array()) {
        refuse_type(value, where, "an array");
    }
    return value;
}

std::string read_string(const json& value, const Where& where) {
    if (!value.is_string()) {
        refuse_type(value, where, "a string");
    }
    return value.get<std::string>();
}

std::string read_nonempty_string(const json& value, const Where& where) {
    auto text = read_string(value, where);
    if (text.empty()) {
        where.fail(where.path + " must not be empty");
    }
    return text;
}

// nlohmann stores a parsed non-negative integer as unsigned, so an integer that is not unsigned
// here is negative; a value such as 1.0 fails as the wrong type.
std::uint64_t read_unsigned(const json& value, const Where& where) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        where.fail(where.path + " must not be negative");
    }
    refuse_type(value, where, "a non-negative integer");
}

double read_number(const json& value, const Where& where) {
    if (!value.is_number()) {
        refuse_type(value, where, "a number");
    }
    const double number = value.get<double>();
    // Infinities and NaN are refused even though they are numbers.
    if (!std::isfinite(number)) {
        where.fail(where.path + " must be a finite number");
    }
    return number;
}

bool read_bool(const json& value, const Where& where) {
    if (!value.is_boolean()) {
        refuse_type(value, where, "a boolean");
    }
    return value.get<bool>();
}

// Items must be non-empty and distinct; a repeat fails at its own index, and each search is linear
// in the items read so far.
std::vector<std::string> read_string_list(const json& value, const Where& where) {
    std::vector<std::string> items;
    for (const auto& item : expect_array(value, where)) {
        const auto item_where = where.element(items.size());
        auto text = read_nonempty_string(item, item_where);
        if (std::find(items.begin(), items.end(), text) != items.end()) {
            item_where.fail(where.path + " lists \"" + text + "\" twice");
        }
        items.push_back(std::move(text));
    }
    return items;
}

ObjectReader::ObjectReader(const json& value, Where where)
    : object_(expect_object(value, where)), where_(std::move(where)) {}

// A null member counts as missing, so "x": null fails as required.
const json& ObjectReader::required(std::string_view key) {
    const json* value = optional(key);
    if (value == nullptr) {
        where(key).fail(where(key).path + " is required");
    }
    return *value;
}

const json* ObjectReader::optional(std::string_view key) {
    // The key is recorded even when absent or null, so finish() accepts a null member that was
    // asked for, and the key shows up in finish()'s list of expected names.
    read_.emplace(key);
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

std::string ObjectReader::nonempty_string(std::string_view key) {
    return read_nonempty_string(required(key), where(key));
}

std::uint64_t ObjectReader::unsigned_integer(std::string_view key) {
    return read_unsigned(required(key), where(key));
}

double ObjectReader::number(std::string_view key) { return read_number(required(key), where(key)); }

bool ObjectReader::boolean(std::string_view key) { return read_bool(required(key), where(key)); }

std::vector<std::string> ObjectReader::string_list(std::string_view key) {
    return read_string_list(required(key), where(key));
}

// The child reader tracks its own keys; its finish() is separate from this reader's.
ObjectReader ObjectReader::object(std::string_view key) {
    return ObjectReader(required(key), where(key));
}

// Only keys asked for before this call count as read, so finish() must come after the last read;
// the error lists exactly those keys.
void ObjectReader::finish() const {
    for (const auto& [key, value] : object_.items()) {
        if (read_.find(key) == read_.end()) {
            std::string expected;
            for (const auto& name : read_) {
                expected += (expected.empty() ? "" : ", ") + name;
            }
            where(key).fail(where(key).path +
                            " is not a recognised member; expected one of: " + expected);
        }
    }
}

}  // namespace qarn::descriptor
