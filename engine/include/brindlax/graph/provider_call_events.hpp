#pragma once

// The data of the hook events of one provider call (docs/hooks.md): what BeforeProviderRequest
// and AfterProviderResponse hooks are told, alike whether a built-in node sends the call or a
// governing boundary (provider_interposition.hpp) sends it for the node.

#include <exception>
#include <string>

#include "brindlax/json.hpp"
#include "brindlax/provider_request.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::graph {

// {"node", "model", "messages" (the conversation sent, chat JSON), "tools" (names)}.
json provider_request_event(const std::string& node, const ProviderRequest& request);

// {"node", "model", "status": "completed", "messages" (the reply)} or {..., "status": "failed",
// "error"}. `outcome` is empty when the provider threw without one; `thrown` is what it threw.
json provider_response_event(const std::string& node, const std::string& model,
                             const qarn::SharedOutcome& outcome, const std::exception_ptr& thrown);

}  // namespace brindlax::graph
