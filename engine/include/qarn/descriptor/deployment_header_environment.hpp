#pragma once

#include <optional>
#include <string>

namespace qarn::descriptor {

// Deployment-specific header values that a deployment supplies beside the descriptor (for
// example from its environment). Each present value is sent as its header, and only to the
// family that knows it: both belong to "anthropic.messages".
struct DeploymentHeaderEnvironment {
    std::optional<std::string> anthropic_workspace_id;  // header "anthropic-workspace-id"
    std::optional<std::string> anthropic_beta;          // header "anthropic-beta"
};

}  // namespace qarn::descriptor
