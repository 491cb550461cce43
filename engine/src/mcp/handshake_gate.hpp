#pragma once

// Lets one caller at a time through, for a session's handshake. The others wait on their own
// executor without holding its thread, so their own cancel (a Ctrl-C among them) still ends the
// wait while another caller's handshake goes on.
//
// A forked child has none of the parent's callers: the gate is free there, and its leave() wakes
// none of the parent's waiting callers, whose executors are not in the child.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <mutex>

#include "brindlax/cancel_token.hpp"
#include "brindlax/fork_safety.hpp"

namespace brindlax::mcp {

class HandshakeGate {
  public:
    // Takes the gate once it is free. Throws graph::CancelledException when `cancel` (may be
    // empty) is cancelled first.
    asio::awaitable<void> enter(std::shared_ptr<graph::CancelToken> cancel);
    // Frees the gate and wakes the callers waiting for it.
    void leave();

  private:
    struct Waiter {
        std::shared_ptr<asio::steady_timer> timer;  // woken by a cancel too
        bool of_parent = false;                     // waits in the process this one forked from
    };

    ForkSafeMutex mutex_{LockLevel::Leaf};  // guards the members below
    bool taken_ = false;
    std::list<Waiter> waiting_;
    ResetInForkedChild free_in_child_{[this] {
        taken_ = false;
        for (Waiter& waiter : waiting_) waiter.of_parent = true;
    }};
};

}  // namespace brindlax::mcp
