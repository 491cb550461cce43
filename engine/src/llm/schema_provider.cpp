/*
 * Builds a provider from a validated descriptor and turns requests into encoded bodies ready to
 * send. The constructor finds the family's codec, checks the API key, notes whether the endpoint
 * is a routing service, and creates the single SchemaTransport that every admitted request is
 * handed. prepare fills an EncodeContext from the descriptor's policy, the request's model and the
 * provider's defaults, and encodes. A RequestRefused thrown while encoding or choosing the output
 * limit becomes a refused PreparedProviderRequest rather than an exception.
 */
#include "brindlax/llm/schema_provider.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brindlax/http/field_value.hpp"
#include "brindlax/llm/wire_codec.hpp"
#include "endpoint.hpp"
#include "request_support.hpp"
#include "schema_transport.hpp"
#include "wire_text_cache.hpp"

namespace brindlax::llm {
namespace {

// The descriptor's family codec. Only the loaders make descriptors, and they always attach the
// policy the descriptor was checked against.
const WireCodec& codec_for(const qarn::descriptor::ValidatedDescriptor& descriptor) {
    // Both the policy and its rules for the family must exist; is_routing_service and
    // SchemaTransport dereference them without checking, so this is where their absence is
    // reported.
    if (!descriptor.policy || !descriptor.policy->find_family(descriptor.family)) {
        throw std::invalid_argument("The descriptor carries no policy rules for its family '" +
                                    descriptor.family + "'");
    }
    const WireCodec* codec = find_codec(descriptor.family);
    if (!codec) {
        throw std::invalid_argument("The schema provider does not speak the family '" +
                                    descriptor.family + "' yet");
    }
    return *codec;
}

// The key travels as a header value: a line break in it could add headers of its own. The
// message never quotes the key.
void refuse_unsafe_api_key(const std::string& api_key) {
    if (!http::is_field_value(api_key)) {
        throw std::invalid_argument(
            "The API key contains a control character (such as a line break or a NUL byte), "
            "which cannot be sent in a header");
    }
}

bool is_routing_service(const qarn::descriptor::ValidatedDescriptor& descriptor) {
    // The endpoint counts as a routing service only when its origin is listed in the family's
    // openrouter_origins.
    const auto& origins = descriptor.policy->find_family(descriptor.family)->openrouter_origins;
    return std::find(origins.begin(), origins.end(), endpoint_of(descriptor).origin) !=
           origins.end();
}

// A linear search matching both family and model. nullptr when the model has no rules, so chosen()
// and the other helpers fall back to the family's defaults.
const qarn::descriptor::ModelRules* model_rules(const qarn::descriptor::DescriptorPolicy& policy,
                                                const std::string& family,
                                                const std::string& model) {
    for (const auto& rules : policy.models) {
        if (rules.family == family && rules.model == model) return &rules;
    }
    return nullptr;
}

std::optional<std::uint64_t> model_output_limit(const EncodeContext& context) {
    if (!context.model) return std::nullopt;
    return context.model->output_limit;
}

}  // namespace

SchemaProvider::SchemaProvider(qarn::descriptor::ValidatedDescriptor descriptor,
                               qarn::runtime::Options options, Defaults defaults)
    : descriptor_(std::move(descriptor)),
      defaults_(std::move(defaults)),
      codec_(codec_for(descriptor_)),
      routing_service_(is_routing_service(descriptor_)),
      wire_texts_(std::make_unique<WireTextCache>()) {
    // This runs before the transport is made, so a key that could inject headers never reaches
    // one.
    refuse_unsafe_api_key(options.api_key);
    transport_ = std::make_shared<SchemaTransport>(descriptor_, std::move(options), codec_);
}

SchemaProvider::~SchemaProvider() = default;

std::string SchemaProvider::get_name() const { return descriptor_.id; }

std::string_view SchemaProvider::family() const { return descriptor_.family; }

PreparedProviderRequest SchemaProvider::prepare(ProviderRequest request) {
    const auto& policy = *descriptor_.policy;
    // A model without rules gives a null model, which the encode helpers treat as having no model
    // defaults or output limit.
    const EncodeContext context{.family = *policy.find_family(descriptor_.family),
                                .model = model_rules(policy, descriptor_.family, request.model),
                                .limits = policy.codec_limits.resources,
                                .routing_service = routing_service_,
                                .defaults = defaults_,
                                .wire_texts = *wire_texts_};
    std::string body;
    std::optional<std::uint64_t> output_cap;
    try {
        body = codec_.encode(request, context);
        // Inside the same try as encode, because chosen_output_limit can refuse a request whose
        // limit exceeds the model's.
        output_cap = chosen_output_limit(request, context);
    } catch (const RequestRefused& refusal) {
        qarn::Error error;
        error.kind = refusal.kind();
        error.safe_message = refusal.what();
        // A refusal is made before anything is sent, so it is marked NotSent and never retried.
        error.retry_class = qarn::RetryClass::Never;
        error.retry_safety = qarn::RetrySafety::NotSent;
        return PreparedProviderRequest::refused(std::move(request), descriptor_.family,
                                                std::move(error));
    }
    PreparedProviderRequest::Admission admission{.family = descriptor_.family,
                                                 .encoded_body = std::move(body),
                                                 .requires_native_custody = false,
                                                 .descriptor = descriptor_,
                                                 .max_output_tokens = output_cap,
                                                 .model_output_limit = model_output_limit(context)};
    // Every admitted request carries the same shared transport, so its call slots and retry budget
    // are shared by all of this provider's calls.
    return PreparedProviderRequest::admitted(std::move(request), std::move(admission), transport_);
}

}  // namespace brindlax::llm
