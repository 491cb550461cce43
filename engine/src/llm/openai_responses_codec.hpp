#pragma once

// The responses wire family ("openai.responses"), written from that API's public reference:
// requests are POSTed to <base URL>/responses with the conversation as input items; a collected
// reply is one response object whose output is a list of items (messages, reasoning, function
// calls), a streamed one a series of typed server-sent events ending with "response.completed"
// or "response.incomplete".

#include <memory>
#include <string>
#include <string_view>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/json.hpp"
#include "qarn/usage.hpp"

namespace brindlax::llm {

class OpenAiResponsesCodec : public WireCodec {
  public:
    std::string_view family() const override { return "openai.responses"; }
    std::string path(const ProviderRequest& request) const override;
    std::string encode(const ProviderRequest& request, const EncodeContext& context) const override;
    qarn::Completion decode_collected(std::string_view body,
                                      const DecodeContext& context) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(const DecodeContext& context) const override;
    ErrorDetails error_details(std::string_view body) const override;
};

// Shared by the collected and the streamed reply.

// The "usage" member of a response.
qarn::Usage openai_responses_usage(const qarn::json::Value& usage);

// The wire stop reason of a finished response: its status, or for an incomplete one the reason
// it gives.
std::string openai_responses_stop_text(const qarn::json::Value& response);

// Throws ReportedFailure for a response that failed or carries an "error" object.
void throw_if_openai_responses_error(const qarn::json::Value& response);

// The part for one output item, in a message of a response (a message item gives several).
void add_openai_responses_item_parts(const qarn::json::Value& item, bool output_limited,
                                     const DecodeContext& context, std::vector<qarn::Part>& parts);

}  // namespace brindlax::llm
