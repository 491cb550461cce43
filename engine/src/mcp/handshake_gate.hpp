#pragma once

// Lets one caller at a time through, for a session's handshake. The others wait on their own
// executor without holding its thread, so their own cancel (a Ctrl-C among them) still ends the
// wait while another caller's handshake goes on.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <mutex>

#include "brindlax/cancel_token.hpp"

namespace brindlax::mcp {

class HandshakeGate {
  public:
    // Takes the gate once it is free. Throws graph::CancelledException when `cancel` (may be
    // empty) is cancelled first.
    asio::awaitable<void> enter(std::shared_ptr<graph::CancelToken> cancel);
    // Frees the gate and wakes the callers waiting for it.
    void leave();

  private:
    std::mutex mutex_;
    bool taken_ = false;
    std::list<std::shared_ptr<asio::steady_timer>> waiting_;  // each woken by a cancel
};

}  // namespace brindlax::mcp
