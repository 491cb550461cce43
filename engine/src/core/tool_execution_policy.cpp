/*
 * Checks that a tool execution policy names a known contract, a capacity of at least 1 and a
 * usable resource key template. It also builds a call's resource key by replacing each "{tool}" in
 * the template with the tool name.
 */
#include "brindlax/tool_execution_policy.hpp"

#include <stdexcept>

namespace brindlax {
namespace {

constexpr std::string_view kToolPlaceholder = "{tool}";

// Any '}' outside a placeholder, or any '{' that does not begin "{tool}", fails: "db:{tool}"
// passes, while "db:{name}" and "a}b" fail.
bool template_braces_are_placeholders(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '}') return false;
        if (text[at] != '{') continue;
        if (text.substr(at, kToolPlaceholder.size()) != kToolPlaceholder) return false;
        // Skips the rest of the placeholder; the loop's own increment supplies the last step.
        at += kToolPlaceholder.size() - 1;
    }
    return true;
}

}  // namespace

void ToolExecutionPolicy::validate() const {
    // Any value ordered after ExternalLimited is rejected.
    if (concurrency > ToolConcurrency::ExternalLimited) {
        throw std::invalid_argument("ToolExecutionPolicy.concurrency " +
                                    std::to_string(static_cast<unsigned>(concurrency)) +
                                    " names no ToolConcurrency contract");
    }
    if (capacity == 0) {
        throw std::invalid_argument("ToolExecutionPolicy.capacity must be at least 1");
    }
    if (resource_key_template.empty()) {
        throw std::invalid_argument("ToolExecutionPolicy.resource_key_template must not be empty");
    }
    if (!template_braces_are_placeholders(resource_key_template)) {
        throw std::invalid_argument("ToolExecutionPolicy.resource_key_template \"" +
                                    resource_key_template +
                                    "\" may use braces only in the placeholder {tool}");
    }
}

// The template "shell:{tool}" with "grep" gives "shell:grep"; a template with no placeholder gives
// every tool the same key, so they share one resource.
std::string ToolExecutionPolicy::resource_key(std::string_view tool_name) const {
    std::string key;
    std::string_view rest = resource_key_template;
    for (auto at = rest.find(kToolPlaceholder); at != std::string_view::npos;
         at = rest.find(kToolPlaceholder)) {
        key.append(rest.substr(0, at)).append(tool_name);
        rest.remove_prefix(at + kToolPlaceholder.size());
    }
    return key.append(rest);
}

}  // namespace brindlax
