/*
 * Stores a request's messages behind a shared pointer to a const list, so copies of a
 * ProviderRequest share one list, and reading an unset list gives an empty one.
 */
#include "brindlax/provider_request.hpp"

#include <utility>

namespace brindlax {

const RequestMessages& provider_request_messages(const ProviderRequest& request) {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* no_messages = new RequestMessages;
    // A request whose messages were never set reads as an empty list.
    return request.messages_ ? *request.messages_ : *no_messages;
}

void set_provider_request_messages(ProviderRequest& request, RequestMessages messages) {
    // Setting the messages replaces the shared list instead of editing it, so any copy made
    // earlier keeps its old messages.
    request.messages_ = std::make_shared<const RequestMessages>(std::move(messages));
}

void set_provider_request_messages(ProviderRequest& request, std::vector<qarn::Message> messages) {
    set_provider_request_messages(request, RequestMessages(std::move(messages)));
}

}  // namespace brindlax
