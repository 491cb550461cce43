#pragma once

// One conversation with an MCP server over one transport: the handshake, made once, and the
// requests after it, each numbered, bounded by the request timeout and cancellable.
//
// A request that times out or is cancelled tells the server with notifications/cancelled, so it
// can stop the work; its answer, should it still come, is dropped.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brindlax/cancel_token.hpp"
#include "brindlax/fork_safety.hpp"
#include "brindlax/mcp/types.hpp"
#include "handshake_gate.hpp"
#include "transport.hpp"

namespace brindlax::mcp {

class Session {
  public:
    // Throws std::invalid_argument for a request timeout that is not positive.
    Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds request_timeout);
    // Abandons a transport that a fork left behind (Transport::forked_away).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Makes the handshake unless it was made; true when this call made it. Concurrent callers
    // wait for one handshake. Blocks the calling thread. After a failed handshake the session
    // is still uninitialized, and the next call tries again.
    bool initialize(const std::string& client_name);
    // As initialize(), awaited: cancelling `cancel` (may be empty) gives up the handshake with
    // graph::CancelledException, also while it waits for another caller's handshake.
    asio::awaitable<bool> initialize_async(std::string client_name,
                                           std::shared_ptr<graph::CancelToken> cancel);
    // Makes the handshake under the client's default name unless it was made.
    void ensure_initialized();
    asio::awaitable<void> ensure_initialized_async(std::shared_ptr<graph::CancelToken> cancel);
    bool is_initialized() const;
    // Throws MCPError before the handshake.
    InitializeResult initialize_result() const;

    // Sends `method` with `params` and awaits its result. Throws MCPError for a JSON-RPC error,
    // a transport failure or a timeout, and graph::CancelledException once `cancel` is
    // cancelled.
    asio::awaitable<json> call(std::string method, json params,
                               std::shared_ptr<graph::CancelToken> cancel = nullptr);

  private:
    // Makes the handshake and keeps its result.
    asio::awaitable<void> handshake(std::string client_name,
                                    std::shared_ptr<graph::CancelToken> cancel);
    // Sends `notification`, bounded by the request timeout like a request.
    asio::awaitable<void> notify(const json& notification);
    MCPError timed_out(const std::string& what) const;
    // Tells the server that the client no longer waits for `request`.
    asio::awaitable<void> stop_waiting(const json& request, std::string reason);
    Deadline deadline() const;

    std::unique_ptr<Transport> transport_;
    const std::chrono::milliseconds request_timeout_;
    std::atomic<std::int64_t> next_id_{1};
    HandshakeGate handshake_gate_;       // held for the whole of one handshake
    mutable ForkSafeMutex state_mutex_;  // a forked child may go on with the session
    std::optional<InitializeResult> initialized_;
};

}  // namespace brindlax::mcp
