#include "brindlax/provider_request.hpp"

#include <utility>

namespace brindlax {

const std::vector<qarn::Message>& provider_request_messages(const ProviderRequest& request) {
    static const std::vector<qarn::Message> no_messages;
    return request.messages_ ? *request.messages_ : no_messages;
}

void set_provider_request_messages(ProviderRequest& request, std::vector<qarn::Message> messages) {
    request.messages_ = std::make_shared<const std::vector<qarn::Message>>(std::move(messages));
}

}  // namespace brindlax
