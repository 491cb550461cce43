/*
 * Wraps another Provider so that each prepared request gets one TracedCall. prepare puts the
 * call's observer ahead of the caller's, lets the inner provider prepare, and then routes the
 * result through a TracingTransport. send begins the span, forwards to the inner transport, and
 * finishes the span with the outcome or the error before returning or rethrowing. Name and family
 * are the inner provider's.
 */
#include "brindlax/observability/open_inference_provider.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/provider_outcome_error.hpp"
#include "traced_call.hpp"

namespace brindlax::observability {
namespace {

// Sends through the inner provider's transport, inside the call's span.
class TracingTransport : public ProviderTransport {
  public:
    TracingTransport(std::shared_ptr<ProviderTransport> inner, std::shared_ptr<TracedCall> call)
        : inner_(std::move(inner)), call_(std::move(call)) {}

    // Every exception is rethrown unchanged once the span is closed. A ProviderOutcomeError also
    // hands over what was produced, so its output and counts are recorded.
    qarn::SharedOutcome send(PreparedProviderRequest request) override {
        call_->begin(request);
        qarn::SharedOutcome outcome;
        try {
            outcome = inner_->send(std::move(request));
        } catch (const ProviderOutcomeError& error) {
            call_->finish_with_error(error.what(), error.outcome().get());
            throw;
        } catch (const std::exception& error) {
            call_->finish_with_error(error.what(), nullptr);
            throw;
        } catch (...) {
            call_->finish_with_error("The provider call failed", nullptr);
            throw;
        }
        // A null outcome is still returned to the caller, but the span ends with an error status.
        if (outcome) {
            call_->finish(*outcome);
        } else {
            call_->finish_with_error("A provider transport returned no outcome", nullptr);
        }
        return outcome;
    }

  private:
    std::shared_ptr<ProviderTransport> inner_;
    std::shared_ptr<TracedCall> call_;
};

// The request's observer, with the call's span watching first.
ProviderObserver observed_by(std::shared_ptr<TracedCall> call, ProviderObserver observer) {
    return
        [call = std::move(call), observer = std::move(observer)](const qarn::StreamEvent& event) {
            call->observe(event);
            if (observer) observer(event);
        };
}

}  // namespace

OpenInferenceProvider::OpenInferenceProvider(std::shared_ptr<Provider> inner, Tracer& tracer,
                                             CurrentSpanFunction current_span,
                                             std::string span_name,
                                             TracingErrorHandler on_tracing_error)
    : inner_(std::move(inner)),
      tracing_(std::make_shared<const Tracing>(Tracing{
          tracer, std::move(current_span), std::move(span_name), std::move(on_tracing_error)})) {
    // Checked after the members are built, so a null inner provider throws only once tracing_
    // exists.
    if (!inner_) throw std::invalid_argument("OpenInferenceProvider needs an inner provider");
}

std::string OpenInferenceProvider::get_name() const { return inner_->get_name(); }

std::string_view OpenInferenceProvider::family() const { return inner_->family(); }

PreparedProviderRequest OpenInferenceProvider::prepare(ProviderRequest request) {
    auto call = std::make_shared<TracedCall>(tracing_);
    // With no caller observer, the limits are reset to their defaults before the tracing observer
    // is installed.
    if (!request.observer) request.observer_limits = {};
    request.observer = observed_by(call, std::move(request.observer));
    PreparedProviderRequest prepared = inner_->prepare(std::move(request));
    // An invalid preparation is returned untouched, with no tracing transport, so no span is ever
    // begun for it.
    if (!prepared.valid()) return prepared;
    auto transport = std::make_shared<TracingTransport>(prepared.transport(), std::move(call));
    return std::move(prepared).sent_through(std::move(transport));
}

}  // namespace brindlax::observability
