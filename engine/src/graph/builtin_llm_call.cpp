// The built-in "llm_call" node: one provider call with the graph's conversation.

#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/graph/stream_mode.hpp"
#include "brindlax/provider.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "brindlax/utf8.hpp"
#include "builtin_config.hpp"
#include "model_call.hpp"
#include "qarn/stream_event.hpp"

namespace brindlax::graph {
namespace {

constexpr const char* kType = "llm_call";

// The definitions of the context's tools, read once. One that no request could carry (text
// that is not UTF-8) is refused now rather than failing every call.
ChatToolList tool_definitions(const std::string& node, const ToolSet& tools) {
    ChatToolList definitions;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        ChatTool definition = tools.at(i).get_definition();
        if (!is_valid_utf8(definition.name) || !is_valid_utf8(definition.description) ||
            !is_valid_utf8_json(definition.parameters)) {
            throw std::invalid_argument(
                std::string(kType) + " node '" + node + "': the definition of tool '" +
                valid_utf8(definition.name) + "' holds text that is not valid UTF-8");
        }
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

bool streams_tokens(const NodeInput& input) {
    return input.stream && (input.ctx.stream_mode & StreamMode::TOKENS) == StreamMode::TOKENS;
}

// A run that streams tokens sees the reply's text while it arrives: the call is made in stream
// mode, and each text delta becomes an LLM_TOKEN event of the node. The reply itself is the same
// as a collected call's. The run's own observer still sees every event of the call.
void stream_text_as_tokens(ProviderRequest& request, const NodeInput& input,
                           const std::string& node) {
    request.mode = ProviderMode::Stream;
    request.observer = [run_observer = std::move(request.observer), stream = input.stream,
                        node](const qarn::StreamEvent& event) {
        if (run_observer) run_observer(event);
        const auto* delta = std::get_if<qarn::PartDelta>(&event);
        if (!delta || delta->kind != qarn::PartKind::Text ||
            delta->channel != qarn::DeltaChannel::Content || delta->bytes.empty())
            return;
        // The stream ends before the node does, so its sink outlives every delta.
        (*stream)(GraphEvent{GraphEvent::Type::LLM_TOKEN, node,
                             json{{"token", valid_utf8(delta->bytes)}}});
    };
}

}  // namespace

LLMCallNode::LLMCallNode(std::string name, const json& config, const NodeContext& context)
    : name_(std::move(name)),
      provider_(context.provider),
      model_(config_string(kType, name_, config, "model", context.model)),
      instructions_(config_string(kType, name_, config, "instructions", context.instructions)),
      tools_(tool_definitions(name_, context.tools)) {
    check_config_keys(kType, name_, config, {"model", "instructions"});
}

asio::awaitable<NodeResult> LLMCallNode::execute(NodeInput input) {
    const RunContext& run = input.ctx;
    if (!provider_ && !run.provider_interposition) {
        throw std::logic_error("llm_call node '" + name_ +
                               "' has no provider: give the graph's NodeContext one");
    }
    const std::string label = std::string(kType) + " node '" + name_ + "'";
    ProviderRequest request = conversation_request(model_, instructions_, input.state, tools_,
                                                   ProviderControls{}, input.ctx, label);
    if (streams_tokens(input)) stream_text_as_tokens(request, input, name_);
    // A governed turn goes through the engine's interposition; any other call is the node's own.
    // Not one conditional expression of two co_awaits: GCC 12 destroys its result twice, which
    // released the outcome once too often.
    qarn::SharedOutcome outcome;
    if (input.ctx.provider_interposition) {
        outcome = co_await call_model_governed(*input.ctx.provider_interposition,
                                               std::move(request), input.ctx, name_, label);
    } else {
        outcome = co_await call_model(*provider_, std::move(request), input.ctx, name_, label);
    }
    // The write shares the outcome's messages instead of copying them.
    SharedNativeMessages reply(outcome, &std::get<qarn::Completion>(*outcome).messages);
    NodeResult result;
    result.writes.push_back(provider_messages_write(std::move(reply), ChannelWrite::Mode::REDUCE));
    co_return result;
}

}  // namespace brindlax::graph
