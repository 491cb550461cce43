#pragma once

// The chat completions wire family ("openai.chat"), written from that API's public reference:
// requests are POSTed to <base URL>/chat/completions; a collected reply is one JSON object, a
// streamed one a series of server-sent "chat.completion.chunk" events ending with "[DONE]".

#include <memory>
#include <string>
#include <string_view>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/json.hpp"
#include "qarn/usage.hpp"

namespace brindlax::llm {

class OpenAiChatCodec : public WireCodec {
  public:
    std::string_view family() const override { return "openai.chat"; }
    std::string path(const ProviderRequest& request) const override;
    std::string encode(const ProviderRequest& request, const EncodeContext& context) const override;
    qarn::Completion decode_collected(std::string_view body,
                                      const DecodeContext& context) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(const DecodeContext& context) const override;
    ErrorDetails error_details(std::string_view body) const override;
};

// Shared by the collected and the streamed reply.

// The "usage" member of a reply.
qarn::Usage openai_chat_usage(const qarn::json::Value& usage);

// Throws ReportedFailure when a reply object carries an "error" member.
void throw_if_openai_chat_error(const qarn::json::Value& reply);

}  // namespace brindlax::llm
