/*
 * Drives one MCP conversation over a Transport. The handshake sends initialize through call(),
 * checks the version the server picked, hands that version to the transport and sends
 * notifications/initialized before storing the result, so is_initialized() turns true only after
 * every step has succeeded. Every request goes through call(), which takes a fresh id from an
 * atomic counter and bounds the request with deadline(). When a request times out or is cancelled,
 * call() sends a cancellation notice before rethrowing. The handshake gate lets only one handshake
 * run at a time, and state_mutex_ guards the stored result.
 */
#include "session.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "brindlax/graph/errors.hpp"
#include "brindlax/run_blocking.hpp"
#include "json_rpc.hpp"

namespace brindlax::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// The protocol versions this client speaks, newest first; it offers the first.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                               "2025-03-26", "2024-11-05"};
constexpr const char* kDefaultClientName = "brindlax";
// How long telling the server that the client stopped waiting may take.
constexpr std::chrono::seconds kNoticeTime{2};

// Accepts only a listed version. For any other version, the error names all four, newest first and
// joined with ", ".
void check_protocol_version(const std::string& version) {
    if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) !=
        kProtocolVersions.end())
        return;
    std::string known;
    for (std::string_view supported : kProtocolVersions)
        known += (known.empty() ? "" : ", ") + std::string(supported);
    throw MCPError("The MCP server speaks protocol version \"" + version +
                   "\", which this client does not (it speaks " + known + ")");
}

}  // namespace

Session::Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds request_timeout)
    : transport_(std::move(transport)), request_timeout_(request_timeout) {
    if (request_timeout_.count() <= 0)
        throw std::invalid_argument("The MCP request timeout must be at least one millisecond");
}

Session::~Session() {
    // In a forked child the transport is released, not deleted, so its destructor never runs in
    // this process.
    if (transport_ && transport_->forked_away()) static_cast<void>(transport_.release());
}

bool Session::initialize(const std::string& client_name) {
    return run_blocking(initialize_async(client_name, nullptr));
}

asio::awaitable<bool> Session::initialize_async(std::string client_name,
                                                std::shared_ptr<graph::CancelToken> cancel) {
    // The guard is built only after entering succeeds, so leave() runs once for each successful
    // enter(), also when the handshake throws. A cancellation while waiting here throws before the
    // guard exists.
    co_await handshake_gate_.enter(cancel);
    struct Leave {
        HandshakeGate& gate;
        ~Leave() { gate.leave(); }
    } const leave{handshake_gate_};
    // Checked again under the gate, so a caller that waited out another caller's handshake returns
    // false instead of making a second one.
    if (is_initialized()) co_return false;
    co_await handshake(std::move(client_name), std::move(cancel));
    co_return true;
}

void Session::ensure_initialized() {
    if (!is_initialized()) initialize(kDefaultClientName);
}

asio::awaitable<void> Session::ensure_initialized_async(
    std::shared_ptr<graph::CancelToken> cancel) {
    if (is_initialized()) co_return;
    std::string client_name = kDefaultClientName;
    co_await initialize_async(std::move(client_name), std::move(cancel));
}

bool Session::is_initialized() const {
    const std::lock_guard lock(state_mutex_);
    return initialized_.has_value();
}

InitializeResult Session::initialize_result() const {
    const std::lock_guard lock(state_mutex_);
    if (!initialized_) throw MCPError("The MCP client is not initialized: call initialize() first");
    return *initialized_;
}

// The arguments of every co_await are named locals: GCC 12 destroys a temporary made inside a
// co_await expression twice.
asio::awaitable<void> Session::handshake(std::string client_name,
                                         std::shared_ptr<graph::CancelToken> cancel) {
    const json params{
        {"protocolVersion", kProtocolVersions.front()},
        {"capabilities", json::object()},
        {"clientInfo", {{"name", std::move(client_name)}, {"version", BRINDLAX_VERSION}}}};
    std::string method = "initialize";
    const json answer = co_await call(std::move(method), params, std::move(cancel));
    InitializeResult result = parse_initialize_result(answer);
    // The version is checked before the transport adopts it or the initialized notification goes
    // out. An unsupported server therefore leaves initialized_ empty, and the next initialize()
    // tries again.
    check_protocol_version(result.protocol_version);
    transport_->use_protocol_version(result.protocol_version);
    const json initialized = make_notification("notifications/initialized", nullptr);
    co_await notify(initialized);
    const std::lock_guard lock(state_mutex_);
    initialized_ = std::move(result);
}

asio::awaitable<void> Session::notify(const json& notification) {
    try {
        co_await transport_->notify(notification, deadline());
    } catch (const RequestTimedOut&) {
        throw timed_out("notification " + notification["method"].get<std::string>());
    }
}

MCPError Session::timed_out(const std::string& what) const {
    return MCPError("The MCP " + what + " timed out after " +
                    std::to_string(request_timeout_.count()) + " ms");
}

asio::awaitable<json> Session::call(std::string method, json params,
                                    std::shared_ptr<graph::CancelToken> cancel) {
    // The counter is atomic, so concurrent calls get distinct ids 1, 2, 3 and so on.
    const json request = make_request(next_id_++, method, std::move(params));
    std::exception_ptr gave_up;
    std::string reason;
    // The error is kept and rethrown after the try because C++ allows no co_await inside a catch
    // handler, and stop_waiting must be awaited. Only timeouts and cancellations reach it:
    // MCPError from the transport or from result_of propagates without a notice.
    try {
        const json response = co_await transport_->request(request, deadline(), std::move(cancel));
        co_return result_of(response, method, transport_->sent_secrets());
    } catch (const RequestTimedOut&) {
        gave_up = std::make_exception_ptr(timed_out("request " + method));
        reason = "The client's request timeout passed";
    } catch (const graph::CancelledException&) {
        gave_up = std::current_exception();
        reason = "The client's run was cancelled";
    }
    co_await stop_waiting(request, reason);
    std::rethrow_exception(gave_up);
}

// Told in a notification of its own, whose failure changes nothing: a server that never hears
// of it answers a request nobody waits for.
asio::awaitable<void> Session::stop_waiting(const json& request, std::string reason) {
    if (request["method"] == "initialize") co_return;  // the protocol lets no client cancel it
    const json notice = cancellation_notice(request["id"], reason);
    try {
        // The notice has its own two-second bound, and any failure to send it is swallowed, so the
        // caller always gets its own error.
        co_await transport_->notify(notice, Clock::now() + kNoticeTime);
    } catch (const std::exception&) {
    }
}

Deadline Session::deadline() const {
    const auto now = Clock::now();
    // Comparing against the room left before the clock's maximum keeps the addition from
    // overflowing. With 30000 ms and ample room the deadline is now + 30 s; a timeout larger than
    // room gives Deadline::max().
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now);
    return request_timeout_ < room ? now + request_timeout_ : Deadline::max();
}

}  // namespace brindlax::mcp
