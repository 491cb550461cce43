#pragma once

// An HTTP client whose exchanges wait without holding a thread: the HTTP layer of every engine
// library that talks to a server (model providers, MCP servers, A2A agents).
//
// A client owns one libcurl multi handle, and with it its own pool of open connections, its own
// pinned host addresses (Request::resolved) and its bound on connections to one host. Every
// client of the process is driven by one event loop of the HTTP layer, on a thread of its own,
// which only moves bytes: an exchange's Receiver runs on the executor of the coroutine that
// awaits it (on the calling thread for perform()), never on the loop. Between the two, the body
// chunks the receiver has not read yet wait in a bounded queue; when it is full the transfer
// pauses until the receiver catches up, so a slow receiver never makes a response pile up.
//
// An exchange ends when the response is over, when its deadline passes, when its cancel token is
// cancelled or the awaiting operation's asio cancellation slot is emitted (both end it as
// Cancelled at once, whatever the server is doing), or when its receiver throws.
//
// The loop's thread does not survive fork(): a client used in a forked process starts afresh
// there, without the connections it held.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brindlax/cancel_token.hpp"
#include "brindlax/fork_safety.hpp"
#include "brindlax/http/exchange.hpp"

namespace brindlax::http {

class Session;

struct ClientOptions {
    // Open connections to one host and port; exchanges beyond it wait for a free connection
    // (the wait counts against their deadline). 0: no bound.
    std::int64_t max_host_connections = 0;
    // How far a receiver may fall behind: body chunks, and their bytes, that arrived and were not
    // read yet. A chunk is always taken while none waits, however large it is.
    std::uint64_t queued_body_chunks = 16;
    std::uint64_t queued_body_bytes = 262144;
};

class Client {
  public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Carries out one exchange. `request` and `receiver` must live until it is over; the client
    // itself may go meanwhile. What happens on the network is reported in the Result, never
    // thrown; throws std::runtime_error only when libcurl cannot start a transfer at all.
    asio::awaitable<Result> exchange(const Request& request, Receiver& receiver,
                                     std::shared_ptr<graph::CancelToken> cancel_token = nullptr);

    // The same exchange for a caller that blocks: it runs on the calling thread, and so does the
    // receiver.
    Result perform(const Request& request, Receiver& receiver,
                   std::shared_ptr<graph::CancelToken> cancel_token = nullptr);

  private:
    std::shared_ptr<Session> session();  // this process's, made anew after a fork

    const ClientOptions options_;
    ForkSafeMutex mutex_;
    std::shared_ptr<Session> session_;
};

}  // namespace brindlax::http
