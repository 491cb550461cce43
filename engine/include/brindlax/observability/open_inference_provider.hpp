#pragma once

// A provider that traces the calls of another one as OpenInference LLM spans.
//
// It prepares through the inner provider and hands the preparation a transport of its own, which
// wraps the inner one: every prepared request it made opens one span when it is sent, whichever
// provider dispatches it, and ends that span exactly once when the call is over. A request that
// is never sent (refused, cancelled or past its deadline before sending) makes no span.
//
// A span records what the OpenInference conventions ask of an LLM span: its kind, the model, the
// provider family's vendor, the input and output messages, the token counts and the invocation
// parameters; each streamed output chunk as an event; status OK, or ERROR with the failure's
// safe message. It never records a credential or a header: those live in the transport, which
// the tracing never reads.
//
// Tracing never changes a call: an exception thrown by the tracer or a span goes to the
// tracing-error handler, the rest of that call's tracing is skipped (the span is still ended
// once), and the call's own outcome or exception reaches the caller as it would untraced.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brindlax/observability/tracer.hpp"
#include "brindlax/provider.hpp"

namespace brindlax::observability {

// Told of each exception a tracer or span operation threw. Called on the thread of the call;
// whatever it throws is dropped.
using TracingErrorHandler = std::function<void(std::exception_ptr)>;

class OpenInferenceProvider : public Provider {
  public:
    // `inner` must not be empty (std::invalid_argument). The tracer is held by reference: it
    // must outlive this provider and every request it prepared, which `current_span` may ensure
    // by owning it, since the provider and its requests keep copies of that function.
    OpenInferenceProvider(std::shared_ptr<Provider> inner, Tracer& tracer,
                          CurrentSpanFunction current_span, std::string span_name,
                          TracingErrorHandler on_tracing_error = {});

    // The inner provider's.
    std::string get_name() const override;
    std::string_view family() const override;

    // Prepares with the inner provider; an admitted request is sent through the tracing
    // transport. The request's observer still sees every event; when it has none, the request's
    // observer limits are dropped with it, so that tracing cannot end a call at a limit.
    PreparedProviderRequest prepare(ProviderRequest request) override;

    // What every traced call of this provider shares.
    struct Tracing {
        Tracer& tracer;
        CurrentSpanFunction current_span;
        std::string span_name;
        TracingErrorHandler on_error;
    };

  private:
    std::shared_ptr<Provider> inner_;
    std::shared_ptr<const Tracing> tracing_;
};

}  // namespace brindlax::observability
