#include "http_transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "brindlax/graph/errors.hpp"
#include "brindlax/http/sse_reader.hpp"
#include "brindlax/http/url.hpp"
#include "brindlax/safe_text.hpp"
#include "json_rpc.hpp"

namespace brindlax::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// A reply, or one event of a stream, larger than this is not read to its end: no answer of an MCP
// server is that large. A stream's length has no bound: the client drops notifications as they
// come and holds one event at a time, and the deadline ends a call that never ends.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
// How much of an error reply is kept for the error message.
constexpr std::size_t kMaxErrorBodyBytes = 65536;
constexpr qarn::transport::SseLimits kSseLimits{kMaxReplyBytes, kMaxReplyBytes, 2 * kMaxReplyBytes};
// How long answering a request of the server may take.
constexpr std::chrono::seconds kAnswerTime{2};
// The most requests of the server answered at once, in one exchange or on the server's stream.
constexpr std::size_t kMaxServerRequests = 64;
// How long the client waits before it opens the server's stream again after the server ended it.
constexpr std::chrono::seconds kListenPause{1};

// Thrown by a reply once it holds its response, to end the exchange.
struct ResponseArrived {};

// The listener's thread takes no signal meant for the process.
void block_signals_on_this_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool is_token_character(char c) {
    static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kPunctuation.find(c) != std::string_view::npos;
}

// Names by the rules of HTTP; values without what would end the header line. The value is never
// repeated in the error: it is likely a credential.
void check_header(const HttpHeader& header) {
    const auto& [name, value] = header;
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_character))
        throw std::invalid_argument("An MCP HTTP header name must be an HTTP token, not \"" +
                                    safe_text(name, {}, 100) + "\"");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument("The value of the MCP HTTP header \"" + name +
                                    "\" holds a line break or a NUL byte");
}

// A session id travels back in a header: only visible ASCII may.
bool is_visible_ascii(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
}

std::string media_type(const std::map<std::string, std::string>& headers) {
    const auto found = headers.find("content-type");
    if (found == headers.end()) return {};
    std::string type = lower(found->second.substr(0, found->second.find(';')));
    type.erase(
        std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
        type.end());
    return type;
}

std::string header_or_empty(const std::map<std::string, std::string>& headers, const char* name) {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string method_of(const json& message) {
    const auto method = message.find("method");
    return method != message.end() && method->is_string() ? method->get<std::string>()
                                                          : std::string("a response");
}

std::string end_text(const http::Result& done) {
    switch (done.end) {
        case http::End::ConnectFailed:
            return "cannot connect";
        case http::End::TlsFailed:
            return "the TLS handshake or the server's certificate failed";
        case http::End::CaFileUnreadable:
            return "the CA file cannot be read";
        case http::End::Unsupported:
            return "libcurl cannot make this request";
        case http::End::HeadTooLarge:
            return "the reply's headers are too large";
        default:
            // It is never sent again on its own: the server may have acted on it.
            return done.request_may_have_left
                       ? "the connection broke after the request was sent, so the server may "
                         "have acted on it"
                       : "the connection broke";
    }
}

}  // namespace

// The requests a server sends during one exchange, or on its own stream, each answered as it
// arrives, with a POST of its own on the exchange's executor; the exchange waits for the answers
// before it ends, since they run on its executor, which may be gone after it. A server that asks
// more at once than a client answers at once is not answered beyond that; what a server asks in
// its reply to an answer is not answered at all, so that no chain of answers outlasts a call.
class HttpTransport::ServerRequests {
  public:
    ServerRequests(HttpTransport& transport, const asio::any_io_executor& executor, bool answering)
        : transport_(transport),
          executor_(executor),
          answering_(answering),
          answered_(executor, kMaxServerRequests) {}

    void answer(json request) {
        if (!answering_ || in_flight_ == kMaxServerRequests) return;
        ++in_flight_;
        asio::co_spawn(executor_, transport_.answer(std::move(request)),
                       [this](std::exception_ptr) {
                           --in_flight_;  // before the signal: a waiter that wakes sees it
                           answered_.try_send(asio::error_code{}, true);
                       });
    }

    // A signal may be left from an answer counted out already, and one may find the channel full
    // of such: each wakes the waiter once more to look at the count.
    asio::awaitable<void> all_answered() {
        while (in_flight_ > 0) co_await answered_.async_receive(asio::use_awaitable);
    }

  private:
    HttpTransport& transport_;
    asio::any_io_executor executor_;
    const bool answering_;
    std::atomic<std::size_t> in_flight_ = 0;
    // Carries a `true` as each answer is done (a signature without a value does not compile here).
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> answered_;
};

// The reply to one POST, or the server's stream of its own: its status, and the JSON-RPC
// messages of its body, whether the body is one JSON document or a stream of events. Keeps the
// response to `expected_id`, and ends the exchange once it has it; hands the server's requests
// to `requests` as they arrive; drops notifications.
class HttpTransport::Reply : public http::Receiver {
  public:
    Reply(json expected_id, ServerRequests& requests)
        : expected_id_(std::move(expected_id)), requests_(requests), events_(kSseLimits) {}

    void on_head(long status, const std::map<std::string, std::string>& headers) override {
        status_ = status;
        media_type_ = media_type(headers);
        session_id_ = header_or_empty(headers, "mcp-session-id");
        location_ = header_or_empty(headers, "location");
        if (on_head_) on_head_();
    }

    // Called once the status and headers are in.
    void when_head_arrives(std::function<void()> on_head) { on_head_ = std::move(on_head); }

    void on_body(std::string_view bytes) override {
        if (!succeeded()) {
            body_.append(
                bytes.substr(0, kMaxErrorBodyBytes - std::min(body_.size(), kMaxErrorBodyBytes)));
        } else if (media_type_ == "text/event-stream") {
            try {
                events_.feed(bytes, [this](std::string_view type, std::string_view data) {
                    if (http::is_message_event(type)) take(data);
                });
            } catch (const http::SseLimitExceeded& exceeded) {
                throw MCPError(std::string("An event of the MCP server's stream is too large: ") +
                               exceeded.what());
            }
            // A server may keep the stream open after the response: the call is over all the same.
            if (response_ || !why_unreadable_.empty()) throw ResponseArrived{};
        } else {
            if (body_.size() + bytes.size() > kMaxReplyBytes)
                throw MCPError("The MCP server's reply is larger than " +
                               std::to_string(kMaxReplyBytes >> 20) + " MiB");
            body_.append(bytes);
        }
    }

    // Once the exchange is over: the body of a JSON reply.
    void finish() {
        if (succeeded() && media_type_ == "application/json" && !body_.empty()) take(body_);
    }

    bool succeeded() const { return status_ >= 200 && status_ < 300; }
    long status() const { return status_; }
    const std::string& media() const { return media_type_; }
    const std::string& body() const { return body_; }
    const std::string& session_id() const { return session_id_; }
    const std::string& location() const { return location_; }
    std::optional<json>& response() { return response_; }
    // Why the response to `expected_id` could not be read; empty when it could, or never came.
    const std::string& why_unreadable() const { return why_unreadable_; }

  private:
    // A piece that is not JSON is not a message, and nothing can be answered to it.
    void take(std::string_view text) {
        const IncomingText incoming = read_incoming(text);
        if (!incoming.message) {
            if (!expected_id_.is_null() && incoming.unreadable_id == expected_id_)
                why_unreadable_ = incoming.why_unreadable;
        } else if (incoming.message->is_array()) {
            for (const json& element : *incoming.message) dispatch(element);
        } else {
            dispatch(*incoming.message);
        }
    }

    void dispatch(const json& message) {
        switch (kind_of(message)) {
            case MessageKind::Response:
                if (!expected_id_.is_null() && message["id"] == expected_id_) response_ = message;
                return;
            case MessageKind::Request:
                requests_.answer(message);
                return;
            case MessageKind::Notification:
            case MessageKind::Unknown:
                return;
        }
    }

    const json expected_id_;
    ServerRequests& requests_;
    std::function<void()> on_head_;
    http::SseReader events_;
    long status_ = 0;
    std::string media_type_;
    std::string session_id_;
    std::string location_;
    std::string body_;
    std::optional<json> response_;
    std::string why_unreadable_;
};

HttpTransport::HttpTransport(std::string url, MCPClientConfig config)
    : url_(std::move(url)),
      config_(std::move(config)),
      owner_(::getpid()),
      client_(std::make_shared<http::Client>()),
      listening_(std::make_shared<graph::CancelToken>()) {
    const std::optional<http::UrlOrigin> origin = http::origin_of(url_);
    if (!origin)
        throw std::invalid_argument(
            "An MCP server URL must be an absolute http:// or https:// URL");
    use_proxy_ = !origin->is_loopback();
    for (const HttpHeader& header : config_.headers) check_header(header);
}

HttpTransport::~HttpTransport() {
    if (!listener_.joinable()) return;
    listening_->cancel();
    listener_.join();
}

bool HttpTransport::forked_away() const { return listener_.joinable() && ::getpid() != owner_; }

asio::awaitable<json> HttpTransport::request(const json& request, Deadline deadline,
                                             std::shared_ptr<graph::CancelToken> cancel) {
    co_return co_await post(request, deadline, std::move(cancel));
}

asio::awaitable<void> HttpTransport::notify(const json& notification, Deadline deadline) {
    co_await post(notification, deadline, nullptr);
}

void HttpTransport::use_protocol_version(const std::string& protocol_version) {
    {
        const std::lock_guard lock(mutex_);
        protocol_version_ = protocol_version;
    }
    start_listening();
}

asio::awaitable<json> HttpTransport::post(const json& message, Deadline deadline,
                                          std::shared_ptr<graph::CancelToken> cancel) {
    const std::string body = message_text(message);
    http::Request request = base_request();
    request.body = body;
    request.deadline = deadline;
    const auto id = message.find("id");
    const bool is_request = message.contains("method") && id != message.end();
    const bool is_answer = !message.contains("method");
    ServerRequests requests(*this, co_await asio::this_coro::executor, !is_answer);
    Reply reply(is_request ? *id : json(), requests);

    const http::Result done = co_await client_->exchange(request, reply, std::move(cancel));
    co_await requests.all_answered();
    switch (done.end) {
        case http::End::Completed:
            break;
        case http::End::Cancelled:
            throw graph::CancelledException("brindlax: run cancelled \u2014 during an MCP request");
        case http::End::TimedOut:
            throw RequestTimedOut();
        case http::End::ReceiverStopped:
            try {
                std::rethrow_exception(done.receiver_error);
            } catch (const ResponseArrived&) {
                break;
            }
        default:
            throw MCPError("The MCP request " + method_of(message) + " failed: " + end_text(done) +
                           " (" + cleaned(done.error_text) + ")");
    }
    reply.finish();
    check_reply(reply, message);
    if (!reply.session_id().empty()) {
        const std::lock_guard lock(mutex_);
        if (session_id_.empty()) session_id_ = reply.session_id();
    }
    if (!is_request) co_return json();
    if (!reply.response() && !reply.why_unreadable().empty())
        throw unreadable_answer(method_of(message), reply.why_unreadable());
    if (!reply.response())
        throw MCPError("The MCP server's reply to " + method_of(message) + " holds no response");
    co_return std::move(*reply.response());
}

void HttpTransport::check_reply(const Reply& reply, const json& message) const {
    const std::string method = method_of(message);
    if (!reply.succeeded()) {
        std::string text =
            "The MCP server answered " + method + " with HTTP " + std::to_string(reply.status());
        if (reply.status() == 404 && has_session())
            text += ": it no longer knows this client's session";
        if (reply.status() >= 300 && reply.status() < 400 && !reply.location().empty()) {
            const auto target = http::resolve_url(url_, reply.location());
            text += ", a redirect to " + cleaned(http::url_for_display(target.value_or(""))) +
                    ", which is not followed";
        }
        const std::optional<json> error = parse_message(reply.body());
        if (error && error->is_object() && error->contains("error") &&
            (*error)["error"].is_object() &&
            (*error)["error"].value("message", json()).is_string()) {
            text += ": " + cleaned((*error)["error"]["message"].get<std::string>());
        } else if (!reply.body().empty()) {
            text += ": " + cleaned(reply.body());
        }
        throw MCPError(text);
    }
    if (!reply.session_id().empty() && !is_visible_ascii(reply.session_id()))
        throw MCPError("The MCP server handed out a session id that is not visible ASCII");
    const bool is_request = message.contains("id") && message.contains("method");
    if (is_request && reply.media() != "application/json" && reply.media() != "text/event-stream")
        throw MCPError("The MCP server answered " + method + " with content of type \"" +
                       cleaned(reply.media()) + "\", neither JSON nor an event stream");
}

http::Request HttpTransport::base_request() const {
    http::Request request;
    request.url = url_;
    request.headers = header_lines();
    request.use_proxy = use_proxy_;
    return request;
}

std::vector<std::string> HttpTransport::header_lines() const {
    std::vector<std::string> lines = {"content-type: application/json",
                                      "accept: application/json, text/event-stream",
                                      "user-agent: brindlax_engine/" BRINDLAX_VERSION};
    {
        const std::lock_guard lock(mutex_);
        if (!session_id_.empty()) lines.push_back("mcp-session-id: " + session_id_);
        if (!protocol_version_.empty())
            lines.push_back("mcp-protocol-version: " + protocol_version_);
    }
    for (const auto& [name, value] : config_.headers) lines.push_back(name + ": " + value);
    if (config_.header_provider) {
        std::vector<std::string> provided_values;
        for (const HttpHeader& header : config_.header_provider()) {
            check_header(header);
            lines.push_back(header.first + ": " + header.second);
            provided_values.push_back(header.second);
        }
        const std::lock_guard lock(mutex_);
        provided_values_ = std::move(provided_values);
    }
    return lines;
}

// An answer is a POST of its own, whose failure changes nothing for the request at hand.
asio::awaitable<void> HttpTransport::answer(json request) {
    try {
        const json answer = answer_to_server_request(request);  // a named local: see session.cpp
        co_await post(answer, Clock::now() + kAnswerTime, nullptr);
    } catch (const std::exception&) {
    }
}

// The server's own stream, for requests that belong to no call (a ping, roots/list), open while
// the transport lives: opened again after a pause when the server ends it, given up when the
// server offers none or cannot be reached.
asio::awaitable<void> HttpTransport::listen(std::shared_ptr<std::promise<void>> answered) {
    const auto executor = co_await asio::this_coro::executor;
    ServerRequests requests(*this, executor, true);
    bool told = false;
    const auto tell = [&] {
        if (!std::exchange(told, true)) answered->set_value();
    };
    for (;;) {
        Reply stream(json(), requests);
        stream.when_head_arrives(tell);
        http::Request request = base_request();
        request.method = http::Method::Get;
        request.deadline = Deadline::max();
        const http::Result done = co_await client_->exchange(request, stream, listening_);
        tell();
        if (done.end == http::End::Cancelled || !stream.succeeded() ||
            stream.media() != "text/event-stream")
            break;
        // Woken on the loop's own thread: a timer is no object to share between threads.
        auto pause = std::make_shared<asio::steady_timer>(executor, kListenPause);
        const std::stop_callback wake(listening_->stop_token(), [pause, executor] {
            asio::post(executor, [pause] { pause->cancel(); });
        });
        asio::error_code woken;
        co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, woken));
        if (listening_->is_cancelled()) break;
    }
    co_await requests.all_answered();
}

// Once the server has handed out a session: a stream without one could not be told apart from
// another client's. Waits, a while at most, for the server to answer the GET: a request it sent
// before the stream is open would be lost.
void HttpTransport::start_listening() {
    {
        const std::lock_guard lock(mutex_);
        if (session_id_.empty() || listener_.joinable()) return;
    }
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> opened = answered->get_future();
    auto running = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        listener_io_.get_executor());
    asio::co_spawn(listener_io_, listen(std::move(answered)),
                   [running](std::exception_ptr) { running->reset(); });
    listener_ = std::thread([this] {
        block_signals_on_this_thread();
        serve_listener();
    });
    opened.wait_for(kAnswerTime);
}

// What the server sends may end the stream, never the process.
void HttpTransport::serve_listener() noexcept {
    for (;;) {
        try {
            listener_io_.run();
            return;
        } catch (...) {
        }
    }
}

bool HttpTransport::has_session() const {
    const std::lock_guard lock(mutex_);
    return !session_id_.empty();
}

SentSecrets HttpTransport::sent_secrets() const {
    SentSecrets secrets;
    for (const auto& [name, value] : config_.headers) secrets.add_header_value(value);
    const std::lock_guard lock(mutex_);
    for (const std::string& value : provided_values_) secrets.add_header_value(value);
    return secrets;
}

std::string HttpTransport::cleaned(std::string_view text) const {
    return sent_secrets().cleaned(text);
}

}  // namespace brindlax::mcp
