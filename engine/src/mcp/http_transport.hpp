#pragma once

// The streamable HTTP transport: every message the client sends is a POST of its own to the
// server's URL. The server answers a request with one JSON body or with a stream of server-sent
// events that ends with the response (requests of the server may come first: they are answered
// with POSTs of their own once the stream is over), and a notification with 202 Accepted.
//
// The session id the server hands out with its answer to the handshake is sent back with every
// later message, with the negotiated protocol version; the static headers of the configuration
// and those of its header provider follow on every request. Their values are credentials: they
// appear in no error message, and what a server says in an error is cleaned of them.
//
// Exchanges wait without holding a thread, any number at once, each bounded by the request's
// deadline and stopped by its cancellation. No redirect is followed, and a loopback server is
// reached without the environment's proxy. The server's session is left to expire when the
// transport goes: ending it (HTTP DELETE) would wait on the network wherever the last owner of the
// client lets go, under the GIL when that is a Python object.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/http/client.hpp"
#include "brindlax/mcp/types.hpp"
#include "transport.hpp"

namespace brindlax::mcp {

class HttpTransport final : public Transport {
  public:
    // Throws std::invalid_argument for a URL that is not http(s) and for a header whose name is
    // not an HTTP token or whose value holds a line break or a NUL byte.
    HttpTransport(std::string url, MCPClientConfig config);

    asio::awaitable<json> request(const json& request, Deadline deadline,
                                  std::shared_ptr<graph::CancelToken> cancel) override;
    asio::awaitable<void> notify(const json& notification, Deadline deadline) override;
    void use_protocol_version(const std::string& protocol_version) override;

  private:
    class Reply;

    // Posts `message` and reads the reply: the response to it when it is a request. Answers the
    // server's requests the reply carried.
    asio::awaitable<json> post(const json& message, Deadline deadline,
                               std::shared_ptr<graph::CancelToken> cancel);
    asio::awaitable<void> answer_server(const std::vector<json>& requests);
    void check_reply(const Reply& reply, const json& message) const;
    // A POST to the server with every header; the caller sets the body and the deadline.
    http::Request base_request() const;
    std::vector<std::string> header_lines() const;
    bool has_session() const;
    // Server text fit for an error message: the configured header values never appear in it.
    std::string cleaned(std::string_view text) const;

    const std::string url_;
    const MCPClientConfig config_;
    bool use_proxy_ = true;  // false for a loopback server, which no proxy should see
    // Shared with the exchanges in the background, which may outlive the transport.
    std::shared_ptr<http::Client> client_;
    mutable std::mutex mutex_;  // guards the two below
    std::string session_id_;
    std::string protocol_version_;
};

}  // namespace brindlax::mcp
