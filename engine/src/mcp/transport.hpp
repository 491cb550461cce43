#pragma once

// How the MCP client reaches a server: a transport carries JSON-RPC messages there and back; the
// session above it numbers the requests, reads their results and keeps the handshake.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/cancel_token.hpp"
#include "brindlax/json.hpp"
#include "brindlax/safe_text.hpp"

namespace brindlax::mcp {

using Deadline = std::chrono::steady_clock::time_point;

// A request's deadline passed before its response arrived. The session turns it into MCPError.
class RequestTimedOut : public std::runtime_error {
  public:
    RequestTimedOut() : std::runtime_error("MCP request timed out") {}
};

class Transport {
  public:
    virtual ~Transport() = default;

    // Sends `request` (a JSON-RPC request with an id) and awaits the server's response to it.
    // Throws RequestTimedOut once `deadline` has passed, graph::CancelledException once `cancel`
    // (which may be empty) is cancelled, and MCPError when the transport fails. Awaits without
    // holding a thread; `request` must live until the awaitable has finished.
    virtual asio::awaitable<json> request(const json& request, Deadline deadline,
                                          std::shared_ptr<graph::CancelToken> cancel) = 0;

    // Sends a notification; returns once it is on its way to the server. Throws MCPError when
    // it cannot, RequestTimedOut once `deadline` has passed.
    virtual asio::awaitable<void> notify(const json& notification, Deadline deadline) = 0;

    // Whether this process was forked from the one that made the transport and so lacks the
    // threads it relies on. Such a transport is abandoned, never destroyed: destroying it would
    // wait for threads that do not exist here, or end a server that another process uses.
    virtual bool forked_away() const { return false; }

    // The credentials this transport sends, which nothing the server says may repeat in an error.
    virtual SentSecrets sent_secrets() const { return {}; }

    // The handshake settled on `protocol_version`; later messages may have to say so.
    virtual void use_protocol_version(const std::string& protocol_version) {
        static_cast<void>(protocol_version);
    }
};

}  // namespace brindlax::mcp
