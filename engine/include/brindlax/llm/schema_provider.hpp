#pragma once

// The engine's own provider: it speaks a provider family's HTTP wire format itself.
//
// It is built from a validated descriptor (which family, which endpoint, which extra headers),
// the runtime options (API key, timeouts, TLS trust, limits, host-name resolver) and a record of
// request defaults. prepare() encodes a request into the family's wire body with that family's
// codec (wire_codec.hpp); the prepared request carries this provider's HTTP transport, which
// sends it with libcurl, collects the reply or reads its server-sent event stream, delivers the
// stream's events to the request's observer and retries within the request's retry policy.
//
// A call that fails once it is under way throws ProviderOutcomeError (or ProviderObserverError
// when the request's observer failed), carrying a failure outcome with whatever arrived before.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/provider.hpp"
#include "qarn/descriptor/validated_descriptor.hpp"
#include "qarn/openrouter_routing.hpp"
#include "qarn/runtime/options.hpp"

namespace brindlax::llm {

class SchemaTransport;
class WireCodec;
class WireTextCache;

class SchemaProvider : public Provider {
  public:
    // Defaults for the requests this provider serves, each used only where its family and
    // endpoint take it; elsewhere it is ignored.
    struct Defaults {
        // Routing preferences for a request that sets none, sent when the endpoint is a routing
        // service (one of the family's openrouter_origins).
        std::optional<qarn::OpenRouterRouting> provider;
        // Whether the responses family may store responses, for a request that does not say.
        std::optional<bool> responses_store;
    };

    // Throws std::invalid_argument when the engine does not speak the descriptor's family yet,
    // or when the API key holds a line break or a NUL byte (it could forge request headers).
    SchemaProvider(qarn::descriptor::ValidatedDescriptor descriptor, qarn::runtime::Options options,
                   Defaults defaults);
    ~SchemaProvider() override;

    // The descriptor's id.
    std::string get_name() const override;
    std::string_view family() const override;
    // Encodes the request with the family's codec; a request the codec cannot send (a control
    // the family does not take, a value the policy refuses, a body past the codec limits) comes
    // back refused, with the reason.
    PreparedProviderRequest prepare(ProviderRequest request) override;

  private:
    qarn::descriptor::ValidatedDescriptor descriptor_;
    Defaults defaults_;
    const WireCodec& codec_;
    bool routing_service_;
    std::shared_ptr<SchemaTransport> transport_;
    std::unique_ptr<WireTextCache> wire_texts_;  // shared by its threads
};

}  // namespace brindlax::llm
