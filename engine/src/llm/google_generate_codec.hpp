#pragma once

// The generate-content wire family ("google.generate"), written from that API's public
// reference: requests are POSTed to <base URL>/models/<model>:generateContent, or for a stream
// to :streamGenerateContent?alt=sse; the model travels in the path, not the body. A reply is a
// GenerateContentResponse (candidates of content parts, usage metadata); a stream sends one per
// event and ends when the connection closes after the candidate's finish reason.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/json.hpp"
#include "qarn/usage.hpp"

namespace brindlax::llm {

class GoogleGenerateCodec : public WireCodec {
  public:
    std::string_view family() const override { return "google.generate"; }
    std::string path(const ProviderRequest& request) const override;
    std::string encode(const ProviderRequest& request, const EncodeContext& context) const override;
    qarn::Completion decode_collected(std::string_view body,
                                      const DecodeContext& context) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(const DecodeContext& context) const override;
    ErrorDetails error_details(std::string_view body) const override;
};

// Shared by the two Gemini families (google.generate and google.interactions).

// The message and status of a Google error object ({"error": {"code", "message", "status"}});
// the status is the vendor code, else the numeric code.
ErrorDetails google_error_details(const qarn::json::Value& reply);
// Throws ReportedFailure for a reply that carries an error object.
void throw_if_google_error(const qarn::json::Value& reply);
// The thinking level a request asks for: thinking_level (one of the family's levels; the
// policy's default when `defaults_apply`) or gemini_thinking_level, which must agree with it.
std::optional<std::string> gemini_thinking_level(const ProviderControls& controls,
                                                 bool defaults_apply, const EncodeContext& context);
// Refuses another family's private reasoning in an earlier turn when the request keeps to the
// family's own history (gemini_history_mode NativeOnly); otherwise it is left out.
void check_gemini_history(const EncodeContext& context, const ProviderControls& controls,
                          const qarn::Part& part, std::size_t index);
// `text` percent-encoded for a URL path: everything but letters, digits, '-', '.', '_', '~'.
std::string url_path_segment(std::string_view text);

// Shared by the collected and the streamed reply.

// The "usageMetadata" of a response. Thoughts count as output (and as reasoning), tool-use
// prompts as input, so the input and output totals add up to the reported total.
qarn::Usage google_generate_usage(const qarn::json::Value& usage);

// Why the provider refused the prompt, given in place of candidates; empty when it did not.
std::string google_block_reason(const qarn::json::Value& response);

// The ToolCall (or InvalidToolCall) for a functionCall part. A call without an id gets
// "call_<n>", n counting the reply's calls from 1; a thought signature on the part is kept in
// the call's wire metadata, to go back with it.
qarn::Part google_function_call(const qarn::json::Value& part, std::size_t number,
                                const DecodeContext& context);

}  // namespace brindlax::llm
