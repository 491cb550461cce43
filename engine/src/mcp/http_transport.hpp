#pragma once

// The streamable HTTP transport: every message the client sends is a POST of its own to the
// server's URL. The server answers a request with one JSON body or with a stream of server-sent
// events that holds the response (requests of the server may come first: each is answered with
// a POST of its own as it arrives; the call is over once its response is in, whether or not the
// server ends the stream), and a notification with 202 Accepted. Once the server has handed out
// a session, a thread of the transport keeps a stream of the server's own open (a GET), on which
// it sends requests that belong to no call; a server that offers none answers the GET with 405.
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

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/http/client.hpp"
#include "brindlax/mcp/types.hpp"
#include "transport.hpp"

namespace brindlax::mcp {

class HttpTransport final : public Transport {
  public:
    // Throws std::invalid_argument for a URL that is not http(s) and for a header whose name is
    // not an HTTP token or whose value holds a line break or a NUL byte.
    HttpTransport(std::string url, MCPClientConfig config);
    // Closes the server's own stream and waits for its thread.
    ~HttpTransport() override;

    asio::awaitable<json> request(const json& request, Deadline deadline,
                                  std::shared_ptr<graph::CancelToken> cancel) override;
    asio::awaitable<void> notify(const json& notification, Deadline deadline) override;
    void use_protocol_version(const std::string& protocol_version) override;
    SentSecrets sent_secrets() const override;
    bool forked_away() const override;

  private:
    class ServerRequests;
    class Reply;

    // Posts `message` and reads the reply: the response to it when it is a request. Answers the
    // server's requests the reply carries as they arrive.
    asio::awaitable<json> post(const json& message, Deadline deadline,
                               std::shared_ptr<graph::CancelToken> cancel);
    asio::awaitable<void> answer(json request);
    // Opens the server's stream; `answered` is set once the server answered the first GET, or
    // it failed.
    asio::awaitable<void> listen(std::shared_ptr<std::promise<void>> answered);
    void start_listening();
    void serve_listener() noexcept;
    void check_reply(const Reply& reply, const json& message) const;
    // A POST to the server with every header; the caller sets the body and the deadline.
    http::Request base_request() const;
    std::vector<std::string> header_lines() const;
    bool has_session() const;
    // Server text fit for an error message: the configured header values never appear in it.
    std::string cleaned(std::string_view text) const;

    const std::string url_;
    const MCPClientConfig config_;
    const pid_t owner_;      // the process whose thread listens to the server
    bool use_proxy_ = true;  // false for a loopback server, which no proxy should see
    // Shared with the exchanges in the background, which may outlive the transport.
    std::shared_ptr<http::Client> client_;
    mutable ForkSafeMutex mutex_;  // guards the three below; a forked child sends too
    std::string session_id_;
    std::string protocol_version_;
    mutable std::vector<std::string> provided_values_;  // of the header provider's latest headers

    // The server's own stream: its loop, cancelled when the transport goes, and its thread.
    asio::io_context listener_io_;
    std::shared_ptr<graph::CancelToken> listening_;
    std::thread listener_;
};

}  // namespace brindlax::mcp
