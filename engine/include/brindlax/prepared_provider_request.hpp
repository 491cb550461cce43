#pragma once

// A provider request that a provider has admitted and encoded into its wire body, ready to be
// sent exactly once.
//
// Sending is not the preparing provider's virtual business: Provider::dispatch is the same for
// every provider, and a provider may hand back what another one prepared (a Python provider
// returning a native provider's preparation, a tracing wrapper around an inner provider). So a
// prepared request carries its transport, the object that knows how to send it, with it.
//
// A prepared request is moved, never copied: it is spent when it is sent.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/provider_mode.hpp"
#include "brindlax/provider_request.hpp"
#include "qarn/descriptor/validated_descriptor.hpp"
#include "qarn/error.hpp"
#include "qarn/outcome.hpp"

namespace brindlax {

class PreparedProviderRequest;

// Sends admitted requests for the provider that prepared them.
class ProviderTransport {
  public:
    virtual ~ProviderTransport() = default;

    // Sends the request and reports how the call ended; never returns an empty outcome. Runs on
    // the dispatching thread and may block until the call is over. It delivers the request's
    // events to its observer, within its observer limits, and honours its cancel token,
    // deadline and retry policy.
    virtual qarn::SharedOutcome send(PreparedProviderRequest request) = 0;
    // The same call for an engine coroutine. A transport that can wait without holding the
    // awaiting thread overrides it; by default send() runs inline.
    virtual asio::awaitable<qarn::SharedOutcome> send_async(PreparedProviderRequest request);
};

class PreparedProviderRequest {
  public:
    // What a provider decided when it admitted a request.
    struct Admission {
        std::string family;        // the wire family the body is encoded for
        std::string encoded_body;  // the body as it will be sent
        // The body carries the provider's native items (encrypted reasoning, for example) that
        // must not leave the engine's custody.
        bool requires_native_custody = false;
        // The descriptor the request was admitted under, when the provider has one.
        std::optional<qarn::descriptor::ValidatedDescriptor> descriptor;
        // The output cap the body carries, when the provider chose one the request did not set
        // (a family's or a model's default).
        std::optional<std::uint64_t> max_output_tokens;
        // The most output tokens the model can give in one reply, when the provider knows it.
        std::optional<std::uint64_t> model_output_limit;
    };

    // An admitted request that `transport` (not null) will send.
    static PreparedProviderRequest admitted(ProviderRequest request, Admission admission,
                                            std::shared_ptr<ProviderTransport> transport);
    // A request the provider refused to admit: dispatching it sends nothing and returns a
    // failure holding `error`.
    static PreparedProviderRequest refused(ProviderRequest request, std::string family,
                                           qarn::Error error);

    // The same admitted request, to be sent by `transport` (not null) instead: a provider that
    // wraps another one's sending, to trace it say, passes the transport it had to its own.
    // Throws std::logic_error for a refused request, which is never sent.
    PreparedProviderRequest sent_through(std::shared_ptr<ProviderTransport> transport) &&;

    PreparedProviderRequest(PreparedProviderRequest&&) noexcept = default;
    PreparedProviderRequest& operator=(PreparedProviderRequest&&) noexcept = default;
    PreparedProviderRequest(const PreparedProviderRequest&) = delete;
    PreparedProviderRequest& operator=(const PreparedProviderRequest&) = delete;

    // True when the request was admitted and can be sent.
    bool valid() const noexcept { return !error_.has_value(); }
    // Why the request was refused; empty for an admitted request.
    const std::optional<qarn::Error>& error() const noexcept { return error_; }

    std::string_view family() const noexcept { return admission_.family; }
    const std::string& model() const noexcept { return request_.model; }
    const std::string& encoded_body() const noexcept { return admission_.encoded_body; }
    ProviderMode mode() const noexcept { return request_.mode; }
    bool is_cancelled() const noexcept;
    // The output cap that is sent: the provider's choice, else the request's own.
    std::optional<std::uint64_t> max_output_tokens() const noexcept {
        return admission_.max_output_tokens ? admission_.max_output_tokens
                                            : request_.controls.max_output_tokens;
    }
    std::optional<std::uint64_t> model_output_limit() const noexcept {
        return admission_.model_output_limit;
    }
    bool requires_native_custody() const noexcept { return admission_.requires_native_custody; }
    const std::optional<qarn::descriptor::ValidatedDescriptor>& admitted_descriptor()
        const noexcept {
        return admission_.descriptor;
    }

    // The request as it was admitted: its messages, deadline, retry policy, cancel token and
    // observer, for the transport that sends it.
    const ProviderRequest& request() const noexcept { return request_; }
    // Empty for a refused request.
    const std::shared_ptr<ProviderTransport>& transport() const noexcept { return transport_; }

  private:
    PreparedProviderRequest(ProviderRequest request, Admission admission,
                            std::shared_ptr<ProviderTransport> transport,
                            std::optional<qarn::Error> error);

    ProviderRequest request_;
    Admission admission_;
    std::shared_ptr<ProviderTransport> transport_;
    std::optional<qarn::Error> error_;
};

}  // namespace brindlax
