#pragma once

// The interactions wire family ("google.interactions"), written from that API's public
// reference: requests are POSTed to <base URL>/interactions with the conversation as input
// turns; a collected reply is one interaction whose steps (or, in the older form, outputs) are
// typed: model output, thoughts, function calls; a streamed one a series of typed server-sent
// events from "interaction.created" to "interaction.completed" (in the older form,
// "interaction.start" to "interaction.complete").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/json.hpp"
#include "qarn/usage.hpp"

namespace brindlax::llm {

class GoogleInteractionsCodec : public WireCodec {
  public:
    std::string_view family() const override { return "google.interactions"; }
    std::string path(const ProviderRequest& request) const override;
    std::string encode(const ProviderRequest& request, const EncodeContext& context) const override;
    qarn::Completion decode_collected(std::string_view body,
                                      const DecodeContext& context) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(const DecodeContext& context) const override;
    ErrorDetails error_details(std::string_view body) const override;
};

// Shared by the collected and the streamed reply.

// The "usage" of an interaction. Thoughts count as output (and as reasoning), tool-use prompts
// as input, so the input and output totals add up to the reported total.
qarn::Usage google_interactions_usage(const qarn::json::Value& usage);

// The wire stop reason of a finished interaction: its status, except that an incomplete one,
// which stopped at its output limit, reads "max_output_tokens".
std::string google_interactions_stop_text(const qarn::json::Value& interaction);

// The outputs of an interaction as the older form lists them, whichever form it came in: its
// "steps", a model output step standing for its contents and every other step for itself, else
// its "outputs"; nothing when it has neither.
std::optional<qarn::json::Value> google_interactions_outputs(const qarn::json::Value& interaction);

// Throws ReportedFailure for an interaction that failed or carries an error object.
void throw_if_google_interactions_error(const qarn::json::Value& interaction);

}  // namespace brindlax::llm
