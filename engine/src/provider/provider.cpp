/*
 * Runs provider requests: invoke prepares a request and then dispatches it, and dispatch and
 * dispatch_async both refuse requests that should not go out before they reach the prepared
 * request's transport. A request is refused when its admission failed, when it was cancelled or
 * when its deadline has passed, and each of these is answered with a Failure outcome without
 * touching the transport. The default send_async wraps the blocking send, so a transport only
 * needs to implement send. request_digest and conservative_token_upper_bound work only from the
 * prepared request's family, model, encoded body and output limit.
 */
#include "brindlax/provider.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "qarn/digest.hpp"

namespace brindlax {
namespace {

// A failure for a request that never left: nothing arrived, and repeating it cannot act twice.
qarn::SharedOutcome not_sent(qarn::ErrorKind kind, std::string message) {
    // Every field is spelled out, so the HTTP status, vendor code and attempt stay empty for a
    // request that never reached a provider.
    qarn::Error error{.kind = kind,
                      .safe_message = std::move(message),
                      .retry_class = qarn::RetryClass::Never,
                      .retry_safety = qarn::RetrySafety::NotSent,
                      .http_status = 0,
                      .vendor_code = {},
                      .retry_after_ms = std::nullopt,
                      .attempt = {}};
    return std::make_shared<const qarn::Outcome>(qarn::Failure{std::move(error), {}});
}

bool deadline_passed(const ProviderRequest& request) {
    return request.deadline && std::chrono::steady_clock::now() >= *request.deadline;
}

// Each field is framed by its length, so no two different requests share a digest input.
void add_framed(qarn::Sha256Stream& input, std::string_view field) {
    // The length is written as 8 little-endian bytes. For example, "ab" is added as 02 00 00 00 00
    // 00 00 00 followed by "ab".
    std::uint64_t size = field.size();
    char frame[8];
    for (int byte = 0; byte < 8; ++byte) frame[byte] = static_cast<char>(size >> (8 * byte));
    input.add(std::string_view(frame, sizeof frame));
    input.add(field);
}

bool carries_images(const RequestMessages& messages) {
    for (const auto& message : messages) {
        for (const auto& part : message.parts) {
            // One image part anywhere is enough; the remaining messages are not scanned.
            if (std::holds_alternative<qarn::Image>(part)) return true;
        }
    }
    return false;
}

// The failure of a request that is not to be sent, or nothing.
qarn::SharedOutcome refusal(const PreparedProviderRequest& prepared) {
    // A refused admission reports its own stored error unchanged. Because that check comes first,
    // a refused request that is also cancelled still reports the refusal.
    if (!prepared.valid()) {
        return std::make_shared<const qarn::Outcome>(qarn::Failure{*prepared.error(), {}});
    }
    // Cancellation is checked before the deadline, so a request that is both cancelled and late
    // reports Cancelled.
    if (prepared.is_cancelled()) {
        return not_sent(qarn::ErrorKind::Cancelled,
                        "The provider request was cancelled before it was sent");
    }
    if (deadline_passed(prepared.request())) {
        return not_sent(qarn::ErrorKind::DeadlineExceeded,
                        "The provider request's deadline passed before it was sent");
    }
    return nullptr;
}

qarn::SharedOutcome checked(qarn::SharedOutcome outcome) {
    // The check turns a null outcome from a transport into an immediate logic_error rather than a
    // null the caller would dereference later.
    if (!outcome) throw std::logic_error("A provider transport returned no outcome");
    return outcome;
}

}  // namespace

qarn::SharedOutcome Provider::invoke(ProviderRequest request) {
    return dispatch(prepare(std::move(request)));
}

// The default coroutine runs the blocking send on whatever executor awaits it, so a transport that
// never overrides this still works with dispatch_async.
asio::awaitable<qarn::SharedOutcome> ProviderTransport::send_async(
    PreparedProviderRequest request) {
    co_return send(std::move(request));
}

qarn::SharedOutcome Provider::dispatch(PreparedProviderRequest prepared) {
    if (qarn::SharedOutcome refused = refusal(prepared)) return refused;
    // The transport is copied out first because prepared is moved into send on the next line, and
    // a valid prepared request always carries a non-null transport.
    const std::shared_ptr<ProviderTransport> transport = prepared.transport();
    return checked(transport->send(std::move(prepared)));
}

asio::awaitable<qarn::SharedOutcome> Provider::dispatch_async(PreparedProviderRequest prepared) {
    if (qarn::SharedOutcome refused = refusal(prepared)) co_return refused;
    const std::shared_ptr<ProviderTransport> transport = prepared.transport();
    // Refusal and the null-outcome check match dispatch, so the sync and async paths answer an
    // unsendable request the same way.
    co_return checked(co_await transport->send_async(std::move(prepared)));
}

std::string Provider::request_digest(const PreparedProviderRequest& prepared) {
    qarn::Sha256Stream input;  // the body is hashed where it stands, never copied
    // The family, the model and the encoded body are framed in this fixed order; swapping any two
    // would change every digest.
    add_framed(input, prepared.family());
    add_framed(input, prepared.model());
    add_framed(input, prepared.encoded_body());
    return input.hex();
}

std::optional<std::uint64_t> Provider::conservative_token_upper_bound(
    const PreparedProviderRequest& prepared) {
    // A refused request, or one without an output limit, has no bound.
    const auto output_limit = prepared.max_output_tokens();
    if (!prepared.valid() || !output_limit) return std::nullopt;
    // Requests with images get no bound, since their size is not judged from the body length here.
    if (carries_images(provider_request_messages(prepared.request()))) return std::nullopt;
    // Every byte of the encoded body is counted as one input token.
    const std::uint64_t input_bound = prepared.encoded_body().size();
    // The sum must fit in a uint64. For example, with a 1000-byte body, any output limit above max
    // - 1000 returns nullopt instead of wrapping around.
    if (*output_limit > std::numeric_limits<std::uint64_t>::max() - input_bound) {
        return std::nullopt;  // no bound a count can hold
    }
    return input_bound + *output_limit;
}

ProviderRequest make_provider_request(const Provider& /*provider*/, std::string model,
                                      std::vector<qarn::Message> messages, ChatToolList tools,
                                      ProviderControls controls, ProviderMode mode) {
    ProviderRequest request;
    request.model = std::move(model);
    request.tools = std::move(tools);
    request.controls = std::move(controls);
    request.mode = mode;
    set_provider_request_messages(request, std::move(messages));
    return request;
}

}  // namespace brindlax
