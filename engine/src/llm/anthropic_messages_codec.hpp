#pragma once

// The messages wire family ("anthropic.messages"), written from that API's public reference:
// requests are POSTed to <base URL>/messages with the system prompt apart from the
// conversation; a collected reply is one message whose content is a list of blocks (text,
// thinking, tool use), a streamed one a series of typed server-sent events from
// "message_start" to "message_stop".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/json.hpp"
#include "qarn/usage.hpp"

namespace brindlax::llm {

class AnthropicMessagesCodec : public WireCodec {
  public:
    std::string_view family() const override { return "anthropic.messages"; }
    std::string path(const ProviderRequest& request) const override;
    std::string encode(const ProviderRequest& request, const EncodeContext& context) const override;
    qarn::Completion decode_collected(std::string_view body,
                                      const DecodeContext& context) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(const DecodeContext& context) const override;
    ErrorDetails error_details(std::string_view body) const override;
};

// Shared by the collected and the streamed reply.

// The "usage" member of a message. The family counts cached input apart from input_tokens, so
// the input total adds the tokens read from and written to the cache.
qarn::Usage anthropic_messages_usage(const qarn::json::Value& usage);

// The stop reason of a message: "stop_reason" by the family's table, with its stop sequence.
qarn::StopReason anthropic_messages_stop(const qarn::descriptor::FamilyRules& family,
                                         const qarn::json::Value& message);

// Throws ReportedFailure for an error object ({"type": "error", "error": {...}}).
void throw_if_anthropic_messages_error(const qarn::json::Value& reply);

// Whether a content block's type is the result of a tool the provider ran.
bool is_anthropic_server_tool_result(std::string_view type);

}  // namespace brindlax::llm
