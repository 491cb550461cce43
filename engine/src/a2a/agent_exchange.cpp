/*
 * Collects an A2A agent's HTTP answer, whole or as a server-sent event stream, and turns how the
 * exchange ended into a return or an exception. WholeAnswer buffers a body of up to 16 MiB.
 * StreamAnswer hands each message event to its callback and falls back to a WholeAnswer for any
 * answer that is not a 200 event stream. require_exchange_done maps the transport's end to a
 * return or an exception, and rpc_response reads a buffered body as JSON-RPC.
 */
#include "agent_exchange.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/cancel_token.hpp"
#include "brindlax/http/url.hpp"
#include "json_rpc.hpp"

namespace brindlax::a2a {
namespace {

constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr std::size_t kShownBodyBytes = 200;
// A line or one event may each hold the whole 16 MiB, with at most 32 MiB held across the open
// line and event.
constexpr qarn::transport::SseLimits kStreamLimits{kMaxAnswerBytes, kMaxAnswerBytes,
                                                   2 * kMaxAnswerBytes};

// Thrown by a StreamAnswer to end the exchange once the stream is over for the client.
struct EnoughRead {};

}  // namespace

void WholeAnswer::on_head(long status, const std::map<std::string, std::string>& /*headers*/) {
    status_ = status;
}

void WholeAnswer::on_body(std::string_view bytes) {
    // Checked before appending, so the body never passes the bound: with 10 bytes of room left, a
    // 20-byte chunk throws and none of it is kept.
    if (body_.size() + bytes.size() > kMaxAnswerBytes) {
        throw std::runtime_error("the agent's answer is larger than " +
                                 std::to_string(kMaxAnswerBytes) + " bytes");
    }
    body_.append(bytes);
}

StreamAnswer::StreamAnswer(OnData on_data) : on_data_(std::move(on_data)), reader_(kStreamLimits) {}

void StreamAnswer::on_head(long status, const std::map<std::string, std::string>& headers) {
    // Forwarded either way so the status is recorded. Only a 200 whose content-type begins with
    // text/event-stream is read as events, so error bodies are buffered for rpc_response.
    whole_.on_head(status, headers);
    auto type = headers.find("content-type");
    streaming_ =
        status == 200 && type != headers.end() && type->second.starts_with("text/event-stream");
}

void StreamAnswer::on_body(std::string_view bytes) {
    if (!streaming_) {
        whole_.on_body(bytes);
        return;
    }
    // Events other than message events are dropped. A callback returning true throws EnoughRead
    // out through the transport, which ends the exchange as ReceiverStopped.
    reader_.feed(bytes, [this](std::string_view type, std::string_view data) {
        if (http::is_message_event(type) && on_data_(data)) throw EnoughRead{};
    });
}

void require_exchange_done(const http::Result& result, const AgentRequest& request,
                           std::chrono::seconds timeout) {
    const std::string call = "A2A " + request.what;
    const std::string where = http::url_for_display(request.url);
    switch (result.end) {
        case http::End::Completed:
            return;
        case http::End::ReceiverStopped:
            // Only EnoughRead counts as a normal end; any other exception the receiver threw
            // propagates from here.
            try {
                std::rethrow_exception(result.receiver_error);
            } catch (const EnoughRead&) {
                return;
            }
        case http::End::TimedOut:
            throw ExchangeTimedOut(call + " at " + where + " got no answer within " +
                                   std::to_string(timeout.count()) + " s");
        case http::End::Cancelled:
            throw graph::CancelledException(call + " at " + where + " was cancelled");
        case http::End::ConnectFailed:
            throw std::runtime_error(call + ": could not connect to " + where + ": " +
                                     result.error_text);
        case http::End::TlsFailed:
            throw std::runtime_error(call + ": TLS with " + where +
                                     " failed: " + result.error_text);
        default:
            // It is never sent again on its own: the agent may have acted on it.
            throw ExchangeFailed(call + " at " + where + " failed: " + result.error_text +
                                 (result.request_may_have_left
                                      ? " (after the request was sent: the agent may have "
                                        "acted on it)"
                                      : ""));
    }
}

json rpc_response(const WholeAnswer& answer, const AgentRequest& request,
                  const SentSecrets& secrets) {
    if (answer.status() == 200) return parse_rpc_text(answer.body(), request.what);
    // Any other status is still accepted when the body is a JSON-RPC response carrying an error
    // object, so the agent's own error reaches the caller. A body that fails to parse falls
    // through to the HTTP status error, with the body passed through secrets.cleaned at the
    // 200-byte bound.
    try {
        json response = parse_rpc_text(answer.body(), request.what);
        if (response.is_object() && response.contains("error") && response["error"].is_object())
            return response;
    } catch (const std::runtime_error&) {
    }
    throw std::runtime_error("A2A agent at " + http::url_for_display(request.url) + " answered " +
                             request.what + " with HTTP status " + std::to_string(answer.status()) +
                             ": " + secrets.cleaned(answer.body(), kShownBodyBytes));
}

}  // namespace brindlax::a2a
