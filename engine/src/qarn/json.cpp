#include "qarn/json.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarn::json {
namespace {

// Builds the document while parsing and refuses it as soon as a container opens past the depth
// limit, so nothing deeper is ever built. Members are appended to their object directly: the
// ordered object's own insertion searches its keys one by one, which would make an object of
// many members take time quadratic in their number. A key named again replaces the earlier
// member's value in place, as the ordered object does.
class BoundedBuilder : public nlohmann::json_sax<Value> {
  public:
    explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    Value take_root() { return std::move(root_); }
    bool too_deep() const { return too_deep_; }

    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(Value::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Value::object()); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        OpenContainer& object = open_.back();
        auto& members =
            static_cast<Value::object_t::Container&>(object.value->get_ref<Value::object_t&>());
        const auto [known, added] = object.member_index.try_emplace(name, members.size());
        if (added) members.emplace_back(std::move(name), nullptr);
        member_slot_ = &members[known->second].second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    struct OpenContainer {
        Value* value;
        std::unordered_map<std::string, std::size_t> member_index;  // objects only
    };

    Value* place(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& container = *open_.back().value;
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_slot_ = std::move(value);
        return member_slot_;
    }

    bool open(Value container) {
        if (open_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        open_.push_back({place(std::move(container)), {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    Value root_;
    std::vector<OpenContainer> open_;
    Value* member_slot_ = nullptr;
    bool too_deep_ = false;
};

}  // namespace

Document parse(std::string_view text, const Limits& limits) {
    if (text.size() > limits.max_bytes) {
        throw ParseError("JSON text of " + std::to_string(text.size()) +
                         " bytes exceeds the limit of " + std::to_string(limits.max_bytes) +
                         " bytes");
    }
    // The parser reads a NUL byte as the end of the text, which would let anything after it pass
    // unread; JSON text never holds one.
    if (text.find('\0') != std::string_view::npos) throw ParseError("text is not valid JSON");
    BoundedBuilder builder(limits.max_depth);
    const bool parsed = Value::sax_parse(text.begin(), text.end(), &builder);
    if (builder.too_deep()) {
        throw ParseError("JSON text nests deeper than " + std::to_string(limits.max_depth) +
                         " levels");
    }
    if (!parsed) throw ParseError("text is not valid JSON");
    return Document(builder.take_root());
}

}  // namespace qarn::json
