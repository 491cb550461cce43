#include "qarn/json.hpp"

#include <string>

namespace qarn::json {
namespace {

bool opens_container(Value::parse_event_t event) {
    return event == Value::parse_event_t::object_start ||
           event == Value::parse_event_t::array_start;
}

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
    // The callback sees how many containers enclose each one that opens. Once the limit is
    // passed every further value is discarded, so nothing deeper is ever built.
    bool too_deep = false;
    const auto guard_depth = [&](int enclosing, Value::parse_event_t event, Value&) {
        if (opens_container(event) && static_cast<std::size_t>(enclosing) >= limits.max_depth) {
            too_deep = true;
        }
        return !too_deep;
    };
    Value root = Value::parse(text, guard_depth, /*allow_exceptions=*/false);
    if (too_deep) {
        throw ParseError("JSON text nests deeper than " + std::to_string(limits.max_depth) +
                         " levels");
    }
    if (root.is_discarded()) throw ParseError("text is not valid JSON");
    return Document(std::move(root));
}

}  // namespace qarn::json
