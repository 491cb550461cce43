/*
 * Builds the JSON events that describe a provider call. The request event gives the node, the
 * model, the request's messages and only the names of the offered tools. The response event
 * reports "completed" with the reply messages, or "failed" with an error text.
 */
#include "brindlax/graph/provider_call_events.hpp"

#include <variant>

#include "brindlax/exception_text.hpp"
#include "brindlax/graph/message_json.hpp"

namespace brindlax::graph {

json provider_request_event(const std::string& node, const ProviderRequest& request) {
    json tools = json::array();
    for (const auto& tool : request.tools) tools.push_back(tool.name);
    return {{"node", node},
            {"model", request.model},
            {"messages", chat_messages_to_json(provider_request_messages(request))},
            {"tools", tools}};
}

json provider_response_event(const std::string& node, const std::string& model,
                             const qarn::SharedOutcome& outcome, const std::exception_ptr& thrown) {
    json event = {{"node", node}, {"model", model}};
    if (const auto* completion = outcome ? std::get_if<qarn::Completion>(outcome.get()) : nullptr) {
        event["status"] = "completed";
        event["messages"] = chat_messages_to_json(completion->messages);
    } else {
        // A Failure outcome supplies its safe_message as the error. With no outcome, or an outcome
        // that is neither a completion nor a failure, the text comes from the thrown exception.
        const auto* failure = outcome ? std::get_if<qarn::Failure>(outcome.get()) : nullptr;
        event["status"] = "failed";
        event["error"] = failure ? failure->error.safe_message : exception_text(thrown);
    }
    return event;
}

}  // namespace brindlax::graph
