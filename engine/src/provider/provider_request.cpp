#include "brindlax/provider_request.hpp"

#include <utility>

namespace brindlax {

const std::vector<qarn::Message>& provider_request_messages(const ProviderRequest& request) {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* no_messages = new std::vector<qarn::Message>;
    return request.messages_ ? *request.messages_ : *no_messages;
}

void set_provider_request_messages(ProviderRequest& request, std::vector<qarn::Message> messages) {
    request.messages_ = std::make_shared<const std::vector<qarn::Message>>(std::move(messages));
}

}  // namespace brindlax
