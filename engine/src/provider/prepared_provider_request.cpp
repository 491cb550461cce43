/*
 * Pairs a ProviderRequest with the outcome of its admission and with either a transport to send it
 * through or the error that refused it. The admitted and refused factories keep the two cases
 * apart: an admitted request always has a transport, and a refused one has none. sent_through
 * consumes an admitted request to hand it to a different transport.
 */
#include "brindlax/prepared_provider_request.hpp"

#include <stdexcept>
#include <utility>

namespace brindlax {

PreparedProviderRequest::PreparedProviderRequest(ProviderRequest request, Admission admission,
                                                 std::shared_ptr<ProviderTransport> transport,
                                                 std::optional<qarn::Error> error)
    : request_(std::move(request)),
      admission_(std::move(admission)),
      transport_(std::move(transport)),
      error_(std::move(error)) {}

PreparedProviderRequest PreparedProviderRequest::admitted(
    ProviderRequest request, Admission admission, std::shared_ptr<ProviderTransport> transport) {
    // An admitted request with a null transport would only fail later, when dispatch calls through
    // it, so it is rejected here instead.
    if (!transport) {
        throw std::invalid_argument("An admitted provider request needs a transport to send it");
    }
    return PreparedProviderRequest(std::move(request), std::move(admission), std::move(transport),
                                   std::nullopt);
}

PreparedProviderRequest PreparedProviderRequest::refused(ProviderRequest request,
                                                         std::string family, qarn::Error error) {
    // Only the family is kept, so family() still names the request's family; the body is empty,
    // and no limits or descriptor apply to a request that is never sent.
    Admission admission{.family = std::move(family),
                        .encoded_body = {},
                        .requires_native_custody = false,
                        .descriptor = std::nullopt,
                        .max_output_tokens = std::nullopt,
                        .model_output_limit = std::nullopt};
    return PreparedProviderRequest(std::move(request), std::move(admission), nullptr,
                                   std::move(error));
}

PreparedProviderRequest PreparedProviderRequest::sent_through(
    std::shared_ptr<ProviderTransport> transport) && {
    // The && qualifier makes this consume the object, so the request and admission are moved out
    // rather than copied; a refused request has no admission worth sending.
    if (!valid()) throw std::logic_error("A refused provider request is never sent");
    return admitted(std::move(request_), std::move(admission_), std::move(transport));
}

bool PreparedProviderRequest::is_cancelled() const noexcept {
    // A request without a cancel token can never be cancelled.
    return request_.cancel_token && request_.cancel_token->is_cancelled();
}

}  // namespace brindlax
