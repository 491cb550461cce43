#pragma once

// References from hook definitions into runtime events: JSON pointers into the event's data, and
// the "$" references of input templates (hook_definition.hpp, HookInputMapper).

#include <optional>
#include <string>
#include <string_view>

#include "brindlax/hooks/runtime_event.hpp"
#include "brindlax/json.hpp"

namespace brindlax::hooks {

// Empty (the whole document), or "/"-separated tokens in which "~" only begins "~0" or "~1".
bool is_json_pointer(std::string_view pointer);

// The value at a JSON pointer, or nullptr when nothing is there.
const json* value_at(const json& document, const std::string& pointer);

// What is wrong with a template's references, or nothing.
std::optional<std::string> template_problem(const json& value_template);

// The template with each reference replaced by the part of the event it names.
json fill_template(const json& value_template, const RuntimeEvent& event);

}  // namespace brindlax::hooks
