/*
 * Resolves the "$" references of hook input templates against a runtime event, and checks
 * templates and JSON pointers ahead of use. template_problem and fill_template walk a template the
 * same way: objects and arrays member by member, other non-strings as they are, and strings by
 * their leading "$". A string without "$" stays literal, and "$$..." loses one "$". The three
 * named references take event fields, while "$data" with an optional pointer reads the event's
 * data through value_at.
 */
#include "event_references.hpp"

#include "hook_names.hpp"

namespace brindlax::hooks {
namespace {

constexpr std::string_view kDataReference = "$data";

bool is_reference(const std::string& text) { return text.starts_with('$'); }
bool is_escaped_dollar(const std::string& text) { return text.starts_with("$$"); }

// The JSON pointer of a "$data..." reference, or nothing for any other reference.
std::optional<std::string_view> data_pointer_of(std::string_view reference) {
    // Examples: "$data/a/b" gives "/a/b", "$data" gives the empty pointer (the whole data), and
    // "$database" gives nothing, since its rest does not begin with "/".
    if (!reference.starts_with(kDataReference)) return std::nullopt;
    const std::string_view pointer = reference.substr(kDataReference.size());
    if (!pointer.empty() && !pointer.starts_with('/')) return std::nullopt;
    return pointer;
}

json referenced(const std::string& reference, const RuntimeEvent& event) {
    if (reference == "$type") return event.type;
    if (reference == "$owner_scope") return event.owner_scope;
    if (reference == "$run_id") return event.run_id;
    // This assumes the reference passed template_problem, so that data_pointer_of has a value to
    // dereference.
    const json* found =
        value_at(runtime_event_data(event), std::string(*data_pointer_of(reference)));
    return found ? *found : json();
}

}  // namespace

bool is_json_pointer(std::string_view pointer) {
    if (pointer.empty()) return true;
    if (!pointer.starts_with('/')) return false;
    // Each "~" must be followed by 0 or 1: "/a~1b" passes, while "/a~2" and "/a~" fail.
    for (std::size_t i = 0; i < pointer.size(); ++i) {
        if (pointer[i] != '~') continue;
        if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))
            return false;
    }
    return true;
}

const json* value_at(const json& document, const std::string& pointer) {
    try {
        const json::json_pointer location(pointer);
        // contains is checked first, so a missing member gives nullptr rather than an exception
        // from at.
        return document.contains(location) ? &document.at(location) : nullptr;
    } catch (const json::exception&) {
        return nullptr;  // an array index beyond every size
    }
}

std::optional<std::string> template_problem(const json& value_template) {
    if (value_template.is_structured()) {
        for (const auto& member : value_template) {
            if (auto problem = template_problem(member)) return problem;
        }
        return std::nullopt;
    }
    if (!value_template.is_string()) return std::nullopt;
    const auto& text = value_template.get_ref<const std::string&>();
    // A "$$..." string is a literal, so it is never checked as a reference.
    if (!is_reference(text) || is_escaped_dollar(text)) return std::nullopt;
    if (text == "$type" || text == "$owner_scope" || text == "$run_id") return std::nullopt;
    if (auto pointer = data_pointer_of(text)) {
        if (is_json_pointer(*pointer)) return std::nullopt;
        return hook_names::quoted_text(text) + " holds a malformed JSON pointer";
    }
    return hook_names::quoted_text(text) +
           " refers to nothing: use $type, $owner_scope, $run_id, $data or $data/<pointer>, "
           "and $$ for a literal $";
}

json fill_template(const json& value_template, const RuntimeEvent& event) {
    if (value_template.is_object()) {
        json filled = json::object();
        for (const auto& [key, member] : value_template.items())
            filled[key] = fill_template(member, event);
        return filled;
    }
    if (value_template.is_array()) {
        json filled = json::array();
        for (const auto& member : value_template) filled.push_back(fill_template(member, event));
        return filled;
    }
    // Numbers, booleans and null are returned as they are.
    if (!value_template.is_string()) return value_template;
    const auto& text = value_template.get_ref<const std::string&>();
    if (!is_reference(text)) return value_template;
    // Example: "$$5" fills as the string "$5".
    if (is_escaped_dollar(text)) return text.substr(1);
    return referenced(text, event);
}

}  // namespace brindlax::hooks
