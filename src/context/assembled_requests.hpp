#pragma once

// The requests RuntimeTurnAssembler.assemble made lately, by assembly receipt, so that
// ControlledProvider.dispatch can send an assembled turn given the request it was assembled from:
// the caller holds only that request and the receipt, while the receipt names the window the
// assembler built (history, artifacts and the request's new messages). A few are kept; the
// oldest go first.

#include <optional>
#include <string>

#include "brindlax/provider_request.hpp"

namespace brindlax::pybind {

// Keeps `assembled`, made from `source`, under the assembly receipt id.
void remember_assembled_request(const std::string& receipt_id, const ProviderRequest& source,
                                ProviderRequest assembled);

// The request assembled under `receipt_id` from a request like `source` (the same model and
// messages), if it is still kept.
std::optional<ProviderRequest> assembled_request(const std::string& receipt_id,
                                                 const ProviderRequest& source);

}  // namespace brindlax::pybind
