#include "brindlax/a2a/client.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

#include "agent_card_reader.hpp"
#include "brindlax/http/exchange.hpp"
#include "brindlax/http/sse_reader.hpp"
#include "brindlax/http/url.hpp"
#include "json_rpc.hpp"
#include "task_assembly.hpp"
#include "wire_format.hpp"

namespace brindlax::a2a {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCardPath = "/.well-known/agent-card.json";
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr std::size_t kShownBodyBytes = 200;

// A stream is bounded per event like any answer, and far more loosely as a whole.
constexpr qarn::transport::SseLimits kStreamLimits{kMaxAnswerBytes, kMaxAnswerBytes,
                                                   std::uint64_t{1} << 30};

// What one call takes from the client, copied under its lock.
struct CallSettings {
    Clock::time_point deadline;
    std::chrono::seconds timeout;
    std::string authorization;  // the Authorization header's value; empty: none
};

// How a call's request goes out: where, as what and with which headers.
struct Outgoing {
    http::Method method = http::Method::Post;
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    std::string what;  // names the call in errors: "SendMessage", "agent card"
};

// The answer of an exchange whose body is read whole.
class WholeAnswer final : public http::Receiver {
  public:
    void on_head(long status, const std::map<std::string, std::string>& /*headers*/) override {
        status_ = status;
    }

    void on_body(std::string_view bytes) override {
        if (body_.size() + bytes.size() > kMaxAnswerBytes) {
            throw std::runtime_error("the answer is larger than " +
                                     std::to_string(kMaxAnswerBytes) + " bytes");
        }
        body_.append(bytes);
    }

    long status() const { return status_; }
    const std::string& body() const { return body_; }

  private:
    long status_ = 0;
    std::string body_;
};

// Ends an exchange from inside its receiver once the client has what it wants.
struct EnoughRead {};

// The answer of a streamed send: server-sent events while the agent streams, or a whole JSON
// body when it answers at once (an error before the stream began).
class StreamAnswer final : public http::Receiver {
  public:
    using OnData = std::function<bool(std::string_view data)>;  // true: the stream is over

    explicit StreamAnswer(OnData on_data) : on_data_(std::move(on_data)), reader_(kStreamLimits) {}

    void on_head(long status, const std::map<std::string, std::string>& headers) override {
        whole_.on_head(status, headers);
        auto type = headers.find("content-type");
        streaming_ =
            status == 200 && type != headers.end() && type->second.starts_with("text/event-stream");
    }

    void on_body(std::string_view bytes) override {
        if (!streaming_) {
            whole_.on_body(bytes);
            return;
        }
        reader_.feed(bytes, [this](std::string_view /*type*/, std::string_view data) {
            if (on_data_(data)) throw EnoughRead{};
        });
    }

    bool streaming() const { return streaming_; }
    const WholeAnswer& whole() const { return whole_; }

  private:
    OnData on_data_;
    http::SseReader reader_;
    WholeAnswer whole_;
    bool streaming_ = false;
};

std::string shown_body(const std::string& body) {
    if (body.size() <= kShownBodyBytes) return body;
    return body.substr(0, kShownBodyBytes) + "...";
}

std::string timeout_text(std::chrono::seconds timeout) {
    return std::to_string(timeout.count()) + " s";
}

// Turns an exchange that failed on the network into an exception; one that was stopped by its
// receiver rethrows what the receiver threw, unless it only said it had read enough.
void throw_unless_completed(const http::Result& result, const Outgoing& call,
                            const CallSettings& settings) {
    const std::string where = http::url_for_display(call.url);
    switch (result.end) {
        case http::End::Completed:
            return;
        case http::End::ReceiverStopped:
            try {
                std::rethrow_exception(result.receiver_error);
            } catch (const EnoughRead&) {
                return;
            }
        case http::End::TimedOut:
            throw std::runtime_error("A2A " + call.what + " at " + where +
                                     " got no answer within " + timeout_text(settings.timeout));
        case http::End::ConnectFailed:
            throw std::runtime_error("A2A " + call.what + ": could not connect to " + where + ": " +
                                     result.error_text);
        case http::End::TlsFailed:
            throw std::runtime_error("A2A " + call.what + ": TLS with " + where +
                                     " failed: " + result.error_text);
        default:
            throw std::runtime_error("A2A " + call.what + " at " + where +
                                     " failed: " + result.error_text);
    }
}

// A JSON-RPC answer that came with an HTTP error status still says what went wrong; any other
// error status says it alone.
json rpc_answer(const WholeAnswer& answer, const Outgoing& call) {
    if (answer.status() == 200) return parse_rpc_text(answer.body(), call.what);
    try {
        json response = parse_rpc_text(answer.body(), call.what);
        if (response.is_object() && response.contains("error")) return response;
    } catch (const std::runtime_error&) {
    }
    throw std::runtime_error("A2A agent at " + http::url_for_display(call.url) + " answered " +
                             call.what + " with HTTP status " + std::to_string(answer.status()) +
                             ": " + shown_body(answer.body()));
}

// The agent has no readable card at the well-known address: the client then probes.
class CardUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where calls go, and in which dialect; none yet: probe.
struct Route {
    std::optional<WireDialect> dialect;
    std::string endpoint;
};

std::vector<std::string> rpc_headers(const WireFormat& format, std::string_view accept) {
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Accept: " + std::string(accept)};
    for (std::string& line : format.header_lines()) headers.push_back(std::move(line));
    return headers;
}

std::string card_url(const std::string& base_url) {
    std::string url = base_url;
    while (url.ends_with('/')) url.pop_back();
    return url + std::string(kCardPath);
}

void require_task_id(const std::string& task_id) {
    if (task_id.empty()) throw std::invalid_argument("an A2A task id is not empty");
}

MessageSendParams text_send(const std::string& text, const std::string& task_id,
                            const std::string& context_id) {
    MessageSendParams params;
    params.message.parts.push_back(Part::text_part(text));
    if (!task_id.empty()) params.message.task_id = task_id;
    if (!context_id.empty()) params.message.context_id = context_id;
    return params;
}

// The params as sent: the message gets a fresh id when it has none.
MessageSendParams with_message_id(const MessageSendParams& params) {
    MessageSendParams sent = params;
    if (sent.message.message_id.empty()) sent.message.message_id = new_message_id();
    return sent;
}

// A message the agent streamed instead of a task reaches the callback as the task it stands for.
StreamEvent stream_event_of(std::variant<StreamEvent, Message> read, const Message& sent) {
    if (auto* event = std::get_if<StreamEvent>(&read)) return std::move(*event);
    StreamEvent event;
    event.type = StreamEvent::Type::Task;
    event.task = task_of_reply(sent, std::get<Message>(std::move(read)));
    return event;
}

}  // namespace

class A2AClient::State {
  public:
    explicit State(std::string url) : base_url(std::move(url)) {
        auto origin = http::origin_of(base_url);
        if (!origin) {
            throw std::invalid_argument("an A2A base URL is an absolute http or https URL");
        }
        base_origin = std::move(*origin);
        endpoint = base_url;
    }

    const std::string base_url;

    void set_timeout(std::chrono::seconds seconds);
    void set_authorization(std::string value);
    std::optional<WireDialect> selected_dialect() const;

    AgentCard discover(bool force);
    Task send(const MessageSendParams& params);
    Task stream(const MessageSendParams& params, const StreamCallback& on_event);
    Task get_task(const std::string& task_id, int history_length);
    Task cancel_task(const std::string& task_id);

  private:
    CallSettings settings() const;
    Route route();
    void select(WireDialect selected);
    template <class Call>
    std::invoke_result_t<Call&, const WireFormat&, const std::string&> in_dialect(Call call);
    json rpc(const WireFormat& format, const std::string& url, std::string_view method,
             const json& params);
    Task stream_in(const WireFormat& format, const std::string& url, const MessageSendParams& sent,
                   const StreamCallback& on_event);
    void exchange(const Outgoing& call, const CallSettings& settings,
                  http::Receiver& receiver) const;

    http::UrlOrigin base_origin;
    mutable std::mutex mutex;  // guards the members below
    std::chrono::seconds timeout = kDefaultTimeout;
    std::string authorization;
    std::optional<WireDialect> dialect;
    std::optional<AgentCard> card;
    std::string endpoint;  // where JSON-RPC calls go: the card's endpoint, else the base URL
    bool discovery_tried = false;
    std::atomic<std::int64_t> next_request_id{1};
};

void A2AClient::State::set_timeout(std::chrono::seconds seconds) {
    std::lock_guard lock(mutex);
    timeout = seconds;
}

void A2AClient::State::set_authorization(std::string value) {
    if (value.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("an authorization header is a single line");
    }
    std::lock_guard lock(mutex);
    authorization = std::move(value);
}

std::optional<WireDialect> A2AClient::State::selected_dialect() const {
    std::lock_guard lock(mutex);
    return dialect;
}

AgentCard A2AClient::State::discover(bool force) {
    {
        std::lock_guard lock(mutex);
        if (card && !force) return *card;
        if (force) dialect.reset();
    }
    const Outgoing call{
        http::Method::Get, card_url(base_url), "", {"Accept: application/json"}, "agent card"};
    WholeAnswer answer;
    exchange(call, settings(), answer);
    if (answer.status() != 200) {
        std::string why = "HTTP status " + std::to_string(answer.status());
        if (answer.status() / 100 == 3) why += " (redirects are not followed)";
        throw CardUnavailable("A2A agent card at " + http::url_for_display(call.url) +
                              " is not available: " + why);
    }
    ReadCard read;
    try {
        read = read_agent_card(parse_rpc_text(answer.body(), call.what));
    } catch (const std::runtime_error& error) {
        throw CardUnavailable(error.what());
    }
    std::string card_endpoint = base_url;
    if (!read.route.endpoint.empty()) {
        auto resolved = http::resolve_url(call.url, read.route.endpoint);
        if (!resolved) {
            throw CardUnavailable(
                "the A2A agent card names an endpoint that is no http or https URL");
        }
        card_endpoint = std::move(*resolved);
    }
    std::lock_guard lock(mutex);
    card = read.card;
    dialect = read.route.dialect;
    endpoint = std::move(card_endpoint);
    discovery_tried = true;
    return std::move(read.card);
}

Task A2AClient::State::send(const MessageSendParams& params) {
    const MessageSendParams sent = with_message_id(params);
    return in_dialect([&](const WireFormat& format, const std::string& url) {
        json result = rpc(format, url, format.send_method(), format.send_params(sent));
        std::variant<Task, Message> answer = format.read_send_result(result);
        if (auto* task = std::get_if<Task>(&answer)) return std::move(*task);
        return task_of_reply(sent.message, std::get<Message>(std::move(answer)));
    });
}

Task A2AClient::State::stream(const MessageSendParams& params, const StreamCallback& on_event) {
    const MessageSendParams sent = with_message_id(params);
    return in_dialect([&](const WireFormat& format, const std::string& url) {
        return stream_in(format, url, sent, on_event);
    });
}

Task A2AClient::State::get_task(const std::string& task_id, int history_length) {
    require_task_id(task_id);
    return in_dialect([&](const WireFormat& format, const std::string& url) {
        return format.read_task(rpc(format, url, format.get_task_method(),
                                    format.get_task_params(task_id, history_length)));
    });
}

Task A2AClient::State::cancel_task(const std::string& task_id) {
    require_task_id(task_id);
    return in_dialect([&](const WireFormat& format, const std::string& url) {
        return format.read_task(
            rpc(format, url, format.cancel_task_method(), format.cancel_task_params(task_id)));
    });
}

CallSettings A2AClient::State::settings() const {
    std::lock_guard lock(mutex);
    const Clock::time_point deadline =
        timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
    return {deadline, timeout, authorization};
}

// The selected dialect; without one, the card's, looked up once; without a card, none.
Route A2AClient::State::route() {
    {
        std::lock_guard lock(mutex);
        if (dialect || discovery_tried) return {dialect, endpoint};
    }
    try {
        discover(false);
    } catch (const CardUnavailable&) {
        std::lock_guard lock(mutex);
        discovery_tried = true;
    }
    std::lock_guard lock(mutex);
    return {dialect, endpoint};
}

void A2AClient::State::select(WireDialect selected) {
    std::lock_guard lock(mutex);
    dialect = selected;
}

// Runs `call` in the selected dialect, or probes: 1.0 first, then 0.3 when the agent refuses
// 1.0. Any answer but such a refusal shows the dialect the agent speaks, and selects it.
template <class Call>
std::invoke_result_t<Call&, const WireFormat&, const std::string&> A2AClient::State::in_dialect(
    Call call) {
    const Route where = route();
    if (where.dialect) return call(wire_format(*where.dialect), where.endpoint);
    try {
        auto result = call(wire_v1_0(), where.endpoint);
        select(WireDialect::V1_0);
        return result;
    } catch (const A2ARpcError& error) {
        if (!is_dialect_refusal(error.code())) {
            select(WireDialect::V1_0);
            throw;
        }
    }
    try {
        auto result = call(wire_v0_3(), where.endpoint);
        select(WireDialect::V0_3);
        return result;
    } catch (const A2ARpcError& error) {
        if (!is_dialect_refusal(error.code())) select(WireDialect::V0_3);
        throw;
    }
}

json A2AClient::State::rpc(const WireFormat& format, const std::string& url,
                           std::string_view method, const json& params) {
    const Outgoing call{http::Method::Post, url,
                        rpc_request_text(method, params, next_request_id++),
                        rpc_headers(format, "application/json"), std::string(method)};
    WholeAnswer answer;
    exchange(call, settings(), answer);
    return rpc_result(rpc_answer(answer, call), method);
}

// Hands each event to the callback as it arrives and stops reading once the task has settled
// or the callback asks to stop.
Task A2AClient::State::stream_in(const WireFormat& format, const std::string& url,
                                 const MessageSendParams& sent, const StreamCallback& on_event) {
    const std::string method(format.stream_method());
    const Outgoing call{http::Method::Post, url,
                        rpc_request_text(method, format.send_params(sent), next_request_id++),
                        rpc_headers(format, "text/event-stream"), method};
    TaskAssembly assembly(sent.message);
    bool any_event = false;
    auto take = [&](const json& result) {
        StreamEvent event = stream_event_of(format.read_stream_event(result), sent.message);
        any_event = true;
        assembly.add(event);
        const bool stop = on_event(event);
        return stop || event.is_final();
    };
    StreamAnswer answer([&](std::string_view data) {
        return take(rpc_result(parse_rpc_text(data, method), method));
    });
    exchange(call, settings(), answer);
    // An agent may answer at once instead of streaming: with an error, or with the result.
    if (!answer.streaming()) take(rpc_result(rpc_answer(answer.whole(), call), method));
    if (!any_event) {
        throw std::runtime_error("A2A " + method + " at " + http::url_for_display(url) +
                                 " ended before the agent sent any event");
    }
    return assembly.task();
}

// Sends the call; the authorization header goes along only to the base URL's origin.
void A2AClient::State::exchange(const Outgoing& call, const CallSettings& settings,
                                http::Receiver& receiver) const {
    const std::optional<http::UrlOrigin> origin = http::origin_of(call.url);
    http::Request request;
    request.method = call.method;
    request.url = call.url;
    request.headers = call.headers;
    if (!settings.authorization.empty() && origin == base_origin) {
        request.headers.push_back("Authorization: " + settings.authorization);
    }
    request.body = call.body;
    request.deadline = settings.deadline;
    request.use_proxy = !(origin && origin->is_loopback());
    throw_unless_completed(http::perform(request, receiver, nullptr), call, settings);
}

A2AClient::A2AClient(std::string base_url) : state_(std::make_unique<State>(std::move(base_url))) {}

A2AClient::~A2AClient() = default;

void A2AClient::set_timeout(std::chrono::seconds timeout) { state_->set_timeout(timeout); }

void A2AClient::set_authorization_header(std::string authorization_header) {
    state_->set_authorization(std::move(authorization_header));
}

std::optional<WireDialect> A2AClient::wire_dialect() const { return state_->selected_dialect(); }

std::string A2AClient::base_url() const { return state_->base_url; }

AgentCard A2AClient::fetch_agent_card(bool force) { return state_->discover(force); }

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id,
                                  const std::string& context_id) {
    return state_->send(text_send(text, task_id, context_id));
}

Task A2AClient::send_message_sync(const MessageSendParams& params) { return state_->send(params); }

Task A2AClient::send_message_stream(const std::string& text, StreamCallback on_event,
                                    const std::string& task_id, const std::string& context_id) {
    return state_->stream(text_send(text, task_id, context_id), on_event);
}

Task A2AClient::send_message_stream(const MessageSendParams& params, StreamCallback on_event) {
    return state_->stream(params, on_event);
}

Task A2AClient::get_task(const std::string& task_id, int history_length) {
    return state_->get_task(task_id, history_length);
}

Task A2AClient::cancel_task(const std::string& task_id) { return state_->cancel_task(task_id); }

}  // namespace brindlax::a2a
