#pragma once

// The provider interface: the narrow waist through which graphs, programs and context
// governance reach language models.
//
// A provider does one thing of its own: it prepares requests, admitting each one and encoding it
// into its wire body. Sending is the same for every provider: dispatch hands a prepared request
// to the transport it carries. invoke does both.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/prepared_provider_request.hpp"
#include "brindlax/provider_controls.hpp"
#include "brindlax/provider_mode.hpp"
#include "brindlax/provider_request.hpp"
#include "qarn/message.hpp"
#include "qarn/outcome.hpp"

namespace brindlax {

class Provider {
  public:
    virtual ~Provider() = default;

    // A name for this provider, fit to show and log.
    virtual std::string get_name() const = 0;
    // The provider family it speaks for, for example "openai.chat".
    virtual std::string_view family() const = 0;
    // Admits and encodes a request, or refuses it (a prepared request that is not valid). May
    // be called on any thread.
    virtual PreparedProviderRequest prepare(ProviderRequest request) = 0;

    // Prepares the request with this provider and dispatches it.
    qarn::SharedOutcome invoke(ProviderRequest request);
    // Sends a prepared request, whichever provider prepared it, and returns the call's outcome.
    // A refused request, a cancelled one and one whose deadline has passed are not sent: each
    // returns a failure at once. Blocks until the call is over.
    qarn::SharedOutcome dispatch(PreparedProviderRequest prepared);
    // The same dispatch for an engine coroutine, which waits for the call without holding its
    // thread when the request's transport can (ProviderTransport::send_async).
    static asio::awaitable<qarn::SharedOutcome> dispatch_async(PreparedProviderRequest prepared);

    // A digest that identifies what would be sent: SHA-256, in lower-case hex, of the family,
    // the model and the encoded body.
    static std::string request_digest(const PreparedProviderRequest& prepared);
    // An upper bound on the tokens the call can use: the body's size in bytes (no input token
    // covers less than a byte) plus the output limit. Empty when it cannot be bounded: no output
    // limit, a refused request, or images, whose token cost does not follow their size.
    static std::optional<std::uint64_t> conservative_token_upper_bound(
        const PreparedProviderRequest& prepared);
};

// Builds a request for `provider`. Requests do not depend on the provider they are built for,
// so any provider can prepare them: a Python provider may hand its request on to another.
ProviderRequest make_provider_request(const Provider& provider, std::string model,
                                      std::vector<qarn::Message> messages, ChatToolList tools,
                                      ProviderControls controls, ProviderMode mode);

}  // namespace brindlax
