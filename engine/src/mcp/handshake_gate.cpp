/*
 * Runs the gate as a flag plus a list of sleeping timers. enter either sets taken_ and returns, or
 * lists a timer that never expires on its own and sleeps until leave() or a cancel wakes it, then
 * loops to try again. leave clears the flag and wakes every waiter listed in this process at once,
 * so one of them takes the gate and the rest list themselves again. Each enter that returns must
 * be matched by one leave.
 */
#include "handshake_gate.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "brindlax/cancellable_wait.hpp"
#include "brindlax/graph/errors.hpp"

namespace brindlax::mcp {

using graph::CancelTimer;  // wakes a waiting caller

asio::awaitable<void> HandshakeGate::enter(std::shared_ptr<graph::CancelToken> cancel) {
    for (;;) {
        // This is checked on every loop, so a waiter woken by its own cancel throws here instead
        // of taking the gate.
        if (cancel && cancel->is_cancelled()) {
            throw graph::CancelledException(
                "brindlax: run cancelled \u2014 while waiting for the MCP handshake");
        }
        // With expiry at time_point::max, only a wake from leave or a cancel ends the wait.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        // Listed while it waits, however the wait ends (a coroutine dropped unfinished too):
        // nothing may wake a timer whose executor is gone.
        struct Listed {
            HandshakeGate& gate;
            std::list<Waiter>::iterator at;
            ~Listed() {
                const std::lock_guard lock(gate.mutex_);
                gate.waiting_.erase(at);
            }
        };
        std::list<Waiter>::iterator at;
        {
            const std::lock_guard lock(mutex_);
            if (!taken_) {
                taken_ = true;
                co_return;
            }
            // The waiter is listed under the same lock that saw the gate taken, so a leave() in
            // between cannot miss it.
            at = waiting_.insert(waiting_.end(), Waiter{timer});
        }
        const Listed listed{*this, at};
        std::optional<std::stop_callback<CancelTimer>> on_cancel;
        if (cancel) on_cancel.emplace(cancel->stop_token(), CancelTimer{timer});
        asio::error_code woken;
        // The error code is ignored: a wake by leave and a wake by cancel look alike, and the
        // loop's cancel check tells them apart.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
}

void HandshakeGate::leave() {
    std::vector<std::shared_ptr<asio::steady_timer>> waking;
    {
        const std::lock_guard lock(mutex_);
        taken_ = false;
        for (const Waiter& waiter : waiting_)
            if (!waiter.of_parent) waking.push_back(waiter.timer);
    }
    // Timers are woken outside the lock; each woken waiter's Listed destructor then takes mutex_
    // to unlist itself.
    for (auto& timer : waking) CancelTimer{std::move(timer)}();
}

}  // namespace brindlax::mcp
