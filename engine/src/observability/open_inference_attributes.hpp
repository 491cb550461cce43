#pragma once

// What an OpenInference LLM span says about one provider call, as attributes of its span. Their
// names are the OpenInference semantic conventions' (flattened:
// "llm.input_messages.0.message.role"); the Python tests check them against that package.

#include <string_view>

#include "brindlax/observability/tracer.hpp"
#include "brindlax/prepared_provider_request.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::observability {

// The name of the event that carries one streamed chunk of output text.
inline constexpr std::string_view kOutputChunkEvent = "llm.output_chunk";

// Adds span kind, model, system and provider, invocation parameters and input messages (the
// request's system instructions first, when it has any).
void add_request_attributes(Attributes& attributes, const PreparedProviderRequest& request);

// Adds output messages and token counts; for a failure, what arrived before it failed.
void add_outcome_attributes(Attributes& attributes, const qarn::Outcome& outcome);

}  // namespace brindlax::observability
