/*
 * Builds ToolDecision values of each kind, leaving empty the fields that kind does not use.
 */
#include "brindlax/tool_gate.hpp"

#include <utility>

namespace brindlax {

ToolDecision ToolDecision::allow(std::optional<json> args) {
    return ToolDecision{Kind::Allow, std::move(args), "", std::nullopt};
}

ToolDecision ToolDecision::deny(std::string reason) {
    return ToolDecision{Kind::Deny, std::nullopt, std::move(reason), std::nullopt};
}

ToolDecision ToolDecision::interrupt(std::string reason, std::optional<json> payload) {
    return ToolDecision{Kind::Interrupt, std::nullopt, std::move(reason), std::move(payload)};
}

}  // namespace brindlax
