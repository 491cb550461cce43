/*
 * Implements the A2A client as a thin wrapper over a private State that holds all mutable settings
 * behind one fork-safe mutex. Each call copies the timeout, authorization and cancel token into a
 * CallSettings, asks route() for a dialect and endpoint, and performs one HTTP exchange through a
 * shared http::Client. The route comes from a dialect already selected, else from the agent card
 * looked up once; when neither gives one, in_dialect probes 1.0, then 0.3, and keeps the first the
 * agent does not refuse. Plain calls read one whole JSON-RPC answer; streamed sends feed each
 * event into a TaskAssembly and the caller's callback.
 */
#include "brindlax/a2a/client.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

#include "agent_card_reader.hpp"
#include "agent_exchange.hpp"
#include "brindlax/a2a/stream_cut_short.hpp"
#include "brindlax/fork_safety.hpp"
#include "brindlax/http/client.hpp"
#include "brindlax/http/field_value.hpp"
#include "brindlax/http/url.hpp"
#include "json_rpc.hpp"
#include "task_assembly.hpp"
#include "wire_format.hpp"

namespace brindlax::a2a {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCardPath = "/.well-known/agent-card.json";
// What the task a stream assembles may hold; the stream itself may run as long as it likes.
constexpr std::uint64_t kMaxTaskBytes = std::uint64_t{1} << 30;

using Token = std::shared_ptr<graph::CancelToken>;

// What one call takes from the client, copied under its lock, and the call's own cancel token.
struct CallSettings {
    // Fixed once, when settings() copies the call's settings: now plus the timeout, or
    // time_point::max when the timeout is zero or negative, which means no deadline.
    Clock::time_point deadline;
    // Kept beside the deadline so a time-out error can name the budget in seconds.
    std::chrono::seconds timeout;
    std::string authorization;  // the Authorization header's value; empty: none
    Token cancel;               // may be empty
};

// The agent has no readable card at the well-known address: the client then probes.
class CardUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where calls go, and in which dialect; none yet: probe.
struct Route {
    // Empty makes in_dialect probe. The endpoint is always set, to the base URL at the least.
    std::optional<WireDialect> dialect;
    std::string endpoint;
};

// The Accept value is application/json for whole answers and text/event-stream for streams; the
// dialect's own header lines follow.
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

// What the agent may repeat of the credentials a call sent.
SentSecrets sent_secrets(const CallSettings& settings) {
    SentSecrets secrets;
    // rpc_response and rpc_result use these to clean an echoed credential out of the agent's error
    // text.
    secrets.add_header_value(settings.authorization);
    return secrets;
}

void require_task_id(const std::string& task_id) {
    // Checked before any discovery or network traffic.
    if (task_id.empty()) throw std::invalid_argument("an A2A task id is not empty");
}

MessageSendParams text_send(const std::string& text, const std::string& task_id,
                            const std::string& context_id) {
    MessageSendParams params;
    params.message.parts.push_back(Part::text_part(text));
    // An empty task or context id leaves that field as it is, so the message names no task or
    // context.
    if (!task_id.empty()) params.message.task_id = task_id;
    if (!context_id.empty()) params.message.context_id = context_id;
    return params;
}

// The params as sent: the message gets a fresh id when it has none.
MessageSendParams with_message_id(const MessageSendParams& params) {
    MessageSendParams sent = params;
    // The id is fixed once, before in_dialect, so both probe attempts send the same message id.
    if (sent.message.message_id.empty()) sent.message.message_id = new_message_id();
    return sent;
}

// A message the agent streamed instead of a task reaches the callback as the task it stands for.
StreamEvent stream_event_of(std::variant<StreamEvent, Message> read, const Message& sent) {
    // A StreamEvent passes through unchanged; only a bare Message is wrapped as a Task event.
    if (auto* event = std::get_if<StreamEvent>(&read)) return std::move(*event);
    StreamEvent event;
    event.type = StreamEvent::Type::Task;
    event.task = task_of_reply(sent, std::get<Message>(std::move(read)));
    return event;
}

}  // namespace

class A2AClient::State {
  public:
    // Rejects a base URL whose origin cannot be read. The endpoint starts as the base URL, so
    // calls made before any card is read go there.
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

    AgentCard discover(bool force, const Token& cancel);
    Task send(const MessageSendParams& params, const Token& cancel);
    Task stream(const MessageSendParams& params, const StreamCallback& on_event,
                const Token& cancel);
    Task get_task(const std::string& task_id, int history_length, const Token& cancel);
    Task cancel_task(const std::string& task_id, const Token& cancel);

  private:
    CallSettings settings(const Token& cancel) const;
    Route route(const Token& cancel);
    void select(WireDialect selected);
    template <class Call>
    std::invoke_result_t<Call&, const WireFormat&, const std::string&> in_dialect(
        const Token& cancel, Call call);
    json rpc(const WireFormat& format, const std::string& url, std::string_view method,
             const json& params, const Token& cancel);
    Task stream_in(const WireFormat& format, const std::string& url, const MessageSendParams& sent,
                   const StreamCallback& on_event, const Token& cancel);
    void exchange(const AgentRequest& call, const CallSettings& settings,
                  http::Receiver& receiver) const;

    http::UrlOrigin base_origin;
    // Mutable so const exchange() can send through it.
    mutable http::Client http_client;  // its connections to the agent are kept between calls
    mutable ForkSafeMutex mutex;       // guards the members below; a forked child calls too
    std::chrono::seconds timeout = kDefaultTimeout;
    std::string authorization;
    std::optional<WireDialect> dialect;
    std::optional<AgentCard> card;
    std::string endpoint;  // where JSON-RPC calls go: the card's endpoint, else the base URL
    // Set after a card was read or found unavailable, so route() tries discovery at most once. A
    // time-out, failure or cancel during the lookup leaves it unset, so the next call looks again.
    bool discovery_tried = false;
    // Atomic, so concurrent calls draw distinct JSON-RPC ids without taking the mutex.
    std::atomic<std::int64_t> next_request_id{1};
};

void A2AClient::State::set_timeout(std::chrono::seconds seconds) {
    std::lock_guard lock(mutex);
    timeout = seconds;
}

void A2AClient::State::set_authorization(std::string value) {
    // Validated before taking the lock, so a refused value leaves the previous authorization in
    // place.
    if (!http::is_field_value(value)) {
        throw std::invalid_argument(
            "an authorization header is a single line without control characters");
    }
    std::lock_guard lock(mutex);
    authorization = std::move(value);
}

std::optional<WireDialect> A2AClient::State::selected_dialect() const {
    std::lock_guard lock(mutex);
    return dialect;
}

AgentCard A2AClient::State::discover(bool force, const Token& cancel) {
    {
        std::lock_guard lock(mutex);
        if (card && !force) return *card;
        // Forcing drops the selected dialect, so the fresh card's dialect, or a new probe if it
        // has none, decides the next call.
        if (force) dialect.reset();
    }
    const AgentRequest call{
        http::Method::Get, card_url(base_url), "", {"Accept: application/json"}, "agent card"};
    WholeAnswer answer;
    // The lock is not held over the network call. The card URL keeps the base URL's origin, so a
    // set authorization goes along with it.
    exchange(call, settings(cancel), answer);
    // Only 200 is accepted. A 3xx status gets its own note because the redirect is not followed.
    if (answer.status() != 200) {
        std::string why = "HTTP status " + std::to_string(answer.status());
        if (answer.status() / 100 == 3) why += " (redirects are not followed)";
        throw CardUnavailable("A2A agent card at " + http::url_for_display(call.url) +
                              " is not available: " + why);
    }
    ReadCard read;
    // Any runtime_error from parsing or reading the card becomes CardUnavailable, so route()
    // treats a malformed card like a missing one and falls back to probing.
    try {
        read = read_agent_card(parse_rpc_text(answer.body(), call.what));
    } catch (const std::runtime_error& error) {
        throw CardUnavailable(error.what());
    }
    std::string card_endpoint = base_url;
    if (!read.route.endpoint.empty()) {
        // A relative endpoint resolves against the card's URL, so "/rpc" lands on the base origin.
        // An endpoint on another origin gets no Authorization header from exchange().
        auto resolved = http::resolve_url(call.url, read.route.endpoint);
        if (!resolved) {
            throw CardUnavailable(
                "the A2A agent card names an endpoint that is no http or https URL");
        }
        card_endpoint = std::move(*resolved);
    }
    // Card, dialect and endpoint are committed together under one lock. The card may name no
    // dialect, which leaves probing to in_dialect.
    std::lock_guard lock(mutex);
    card = read.card;
    dialect = read.route.dialect;
    endpoint = std::move(card_endpoint);
    discovery_tried = true;
    return std::move(read.card);
}

Task A2AClient::State::send(const MessageSendParams& params, const Token& cancel) {
    const MessageSendParams sent = with_message_id(params);
    // An agent may answer a send with a Task or with a bare Message; a Message becomes the task it
    // stands for via task_of_reply.
    return in_dialect(cancel, [&](const WireFormat& format, const std::string& url) {
        json result = rpc(format, url, format.send_method(), format.send_params(sent), cancel);
        std::variant<Task, Message> answer = format.read_send_result(result);
        if (auto* task = std::get_if<Task>(&answer)) return std::move(*task);
        return task_of_reply(sent.message, std::get<Message>(std::move(answer)));
    });
}

Task A2AClient::State::stream(const MessageSendParams& params, const StreamCallback& on_event,
                              const Token& cancel) {
    const MessageSendParams sent = with_message_id(params);
    return in_dialect(cancel, [&](const WireFormat& format, const std::string& url) {
        return stream_in(format, url, sent, on_event, cancel);
    });
}

Task A2AClient::State::get_task(const std::string& task_id, int history_length,
                                const Token& cancel) {
    // An empty id throws std::invalid_argument before any request is made.
    require_task_id(task_id);
    return in_dialect(cancel, [&](const WireFormat& format, const std::string& url) {
        return format.read_task(rpc(format, url, format.get_task_method(),
                                    format.get_task_params(task_id, history_length), cancel));
    });
}

Task A2AClient::State::cancel_task(const std::string& task_id, const Token& cancel) {
    require_task_id(task_id);
    return in_dialect(cancel, [&](const WireFormat& format, const std::string& url) {
        return format.read_task(rpc(format, url, format.cancel_task_method(),
                                    format.cancel_task_params(task_id), cancel));
    });
}

CallSettings A2AClient::State::settings(const Token& cancel) const {
    std::lock_guard lock(mutex);
    // For example, a 30 s timeout gives a deadline 30 s after this moment, while 0 s gives none.
    const Clock::time_point deadline =
        timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
    return {deadline, timeout, authorization, cancel};
}

// The selected dialect; without one, the card's, looked up once; without a card, none.
Route A2AClient::State::route(const Token& cancel) {
    {
        std::lock_guard lock(mutex);
        // Once a dialect is selected or a lookup was made, no further discovery happens, even when
        // the lookup found no card.
        if (dialect || discovery_tried) return {dialect, endpoint};
    }
    try {
        // Runs outside the lock. Only CardUnavailable is swallowed; other errors leave the route
        // call and reach the caller.
        discover(false, cancel);
    } catch (const CardUnavailable&) {
        std::lock_guard lock(mutex);
        discovery_tried = true;
    }
    // Read again, because discover may have set both the dialect and the endpoint.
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
    const Token& cancel, Call call) {
    const Route where = route(cancel);
    // The endpoint is taken once, so both probe attempts go to the same URL.
    if (where.dialect) return call(wire_format(*where.dialect), where.endpoint);
    try {
        auto result = call(wire_v1_0(), where.endpoint);
        select(WireDialect::V1_0);
        return result;
    } catch (const A2ARpcError& error) {
        // Any other JSON-RPC error still shows the agent speaks 1.0, so 1.0 is selected before the
        // error goes to the caller. Exceptions that are not A2ARpcError select nothing, so the
        // next call probes again.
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
        // A refusal of 0.3 as well is rethrown with no dialect selected.
        if (!is_dialect_refusal(error.code())) select(WireDialect::V0_3);
        throw;
    }
}

json A2AClient::State::rpc(const WireFormat& format, const std::string& url,
                           std::string_view method, const json& params, const Token& cancel) {
    const std::int64_t id = next_request_id++;
    const AgentRequest call{http::Method::Post, url, rpc_request_text(method, params, id),
                            rpc_headers(format, "application/json"), std::string(method)};
    const CallSettings call_settings = settings(cancel);
    const SentSecrets secrets = sent_secrets(call_settings);
    WholeAnswer answer;
    exchange(call, call_settings, answer);
    // rpc_response turns an HTTP error status into an error; rpc_result checks the id and throws
    // A2ARpcError, which in_dialect reads to decide on probing.
    return rpc_result(rpc_response(answer, call, secrets), method, id, secrets);
}

// Hands each event to the callback as it arrives and stops reading once the agent has ended the
// stream or the callback asks to stop.
Task A2AClient::State::stream_in(const WireFormat& format, const std::string& url,
                                 const MessageSendParams& sent, const StreamCallback& on_event,
                                 const Token& cancel) {
    const std::string method(format.stream_method());
    const std::int64_t id = next_request_id++;
    const AgentRequest call{http::Method::Post, url,
                            rpc_request_text(method, format.send_params(sent), id),
                            rpc_headers(format, "text/event-stream"), method};
    const CallSettings call_settings = settings(cancel);
    const SentSecrets secrets = sent_secrets(call_settings);
    // Starts from the sent message and enforces kMaxTaskBytes as events are added.
    TaskAssembly assembly(sent.message, kMaxTaskBytes);
    std::size_t events = 0;
    // Counts the event before the callback runs, so cut_short reports it even if the callback
    // throws. Returning true ends the exchange.
    auto take = [&](const json& result, std::size_t bytes) {
        StreamEvent event = stream_event_of(format.read_stream_event(result), sent.message);
        ++events;
        assembly.add(event, bytes);
        const bool stop = on_event(event);
        return stop || event.ends_stream();
    };
    StreamAnswer answer([&](std::string_view data) {
        // Each event's data is parsed and checked against this request's id. An A2ARpcError thrown
        // here is rethrown by require_exchange_done, unless the stream had already ended on its
        // own.
        return take(rpc_result(parse_rpc_text(data, method), method, id, secrets), data.size());
    });
    // A stream cut short after events keeps the task they made on its error.
    auto cut_short = [&](const std::string& what) {
        // For example, a break after three events reads "…, after 3 events: …"; a single event
        // gives "1 event".
        return StreamCutShort(what + ", after " + std::to_string(events) +
                                  (events == 1 ? " event" : " events") +
                                  ": the task as it stands is this error's task",
                              assembly.task());
    };
    try {
        exchange(call, call_settings, answer);
    } catch (const ExchangeTimedOut&) {
        // With no events there is no partial task, so the original exception reaches the caller
        // unchanged.
        if (events == 0) throw;
        throw cut_short("A2A " + method + " at " + http::url_for_display(url) +
                        ": the stream's time budget of " +
                        std::to_string(call_settings.timeout.count()) + " s ran out");
    } catch (const ExchangeFailed& failed) {
        if (events == 0) throw;
        throw cut_short(failed.what());
    }
    // An agent may answer at once instead of streaming: with an error, or with the result.
    if (!answer.streaming()) {
        take(rpc_result(rpc_response(answer.whole(), call, secrets), method, id, secrets),
             answer.whole().body().size());
    }
    // Also raised when the stream closed cleanly but carried no message event.
    if (events == 0) {
        throw std::runtime_error("A2A " + method + " at " + http::url_for_display(url) +
                                 " ended before the agent sent any event");
    }
    return assembly.task();
}

// Sends the call; the authorization header goes along only to the base URL's origin.
void A2AClient::State::exchange(const AgentRequest& call, const CallSettings& settings,
                                http::Receiver& receiver) const {
    const std::optional<http::UrlOrigin> origin = http::origin_of(call.url);
    http::Request request;
    request.method = call.method;
    request.url = call.url;
    request.headers = call.headers;
    // An origin that cannot be read compares unequal, so it gets no Authorization header.
    if (!settings.authorization.empty() && origin == base_origin) {
        request.headers.push_back("Authorization: " + settings.authorization);
    }
    request.body = call.body;
    request.deadline = settings.deadline;
    // Loopback agents are reached directly, never through a proxy; a URL whose origin cannot be
    // read does use the proxy.
    request.use_proxy = !(origin && origin->is_loopback());
    require_exchange_done(http_client.perform(request, receiver, settings.cancel), call,
                          settings.timeout);
}

// An invalid base URL throws std::invalid_argument from State's constructor.
A2AClient::A2AClient(std::string base_url) : state_(std::make_unique<State>(std::move(base_url))) {}

A2AClient::~A2AClient() = default;

void A2AClient::set_timeout(std::chrono::seconds timeout) { state_->set_timeout(timeout); }

void A2AClient::set_authorization_header(std::string authorization_header) {
    state_->set_authorization(std::move(authorization_header));
}

std::optional<WireDialect> A2AClient::wire_dialect() const { return state_->selected_dialect(); }

// base_url is const, so it is read without the lock.
std::string A2AClient::base_url() const { return state_->base_url; }

AgentCard A2AClient::fetch_agent_card(bool force, std::shared_ptr<graph::CancelToken> cancel) {
    return state_->discover(force, cancel);
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id,
                                  const std::string& context_id,
                                  std::shared_ptr<graph::CancelToken> cancel) {
    return state_->send(text_send(text, task_id, context_id), cancel);
}

Task A2AClient::send_message_sync(const MessageSendParams& params,
                                  std::shared_ptr<graph::CancelToken> cancel) {
    return state_->send(params, cancel);
}

Task A2AClient::send_message_stream(const std::string& text, StreamCallback on_event,
                                    const std::string& task_id, const std::string& context_id,
                                    std::shared_ptr<graph::CancelToken> cancel) {
    return state_->stream(text_send(text, task_id, context_id), on_event, cancel);
}

Task A2AClient::send_message_stream(const MessageSendParams& params, StreamCallback on_event,
                                    std::shared_ptr<graph::CancelToken> cancel) {
    return state_->stream(params, on_event, cancel);
}

Task A2AClient::get_task(const std::string& task_id, int history_length,
                         std::shared_ptr<graph::CancelToken> cancel) {
    return state_->get_task(task_id, history_length, cancel);
}

Task A2AClient::cancel_task(const std::string& task_id,
                            std::shared_ptr<graph::CancelToken> cancel) {
    return state_->cancel_task(task_id, cancel);
}

}  // namespace brindlax::a2a
