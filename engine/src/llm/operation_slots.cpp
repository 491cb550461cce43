#include "operation_slots.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stop_token>

namespace brindlax::llm {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// A call waiting for a slot. It lives in the waiting coroutine's frame; release() reaches it only
// while it is listed, under the mutex.
struct OperationSlots::Waiter {
    WakeChannel& wake;
    bool admitted = false;
};

namespace {

void wake_up(WakeChannel& wake) { wake.try_send(asio::error_code{}, 0); }

// Wakes a waiter when its deadline passes or its token is cancelled, for as long as it waits: a
// timer's handler may run after the wait is over, when the channel is gone.
struct Alarm {
    std::mutex mutex;
    WakeChannel* wake;

    void ring() {
        std::lock_guard lock(mutex);
        if (wake) wake_up(*wake);
    }
    void silence() {
        std::lock_guard lock(mutex);
        wake = nullptr;
    }
};

struct RingAlarm {
    std::shared_ptr<Alarm> alarm;
    void operator()() const { alarm->ring(); }
};

}  // namespace

asio::awaitable<OperationSlots::Wait> OperationSlots::acquire(
    std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel_token) {
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ < limit_ && waiting_.empty()) {
            ++in_flight_;
            co_return Wait::Admitted;
        }
    }
    const auto executor = co_await asio::this_coro::executor;
    WakeChannel wake(executor, 1);
    Waiter waiter{wake};
    std::list<Waiter*>::iterator listed;
    {
        std::lock_guard lock(mutex_);
        listed = waiting_.insert(waiting_.end(), &waiter);
    }
    const auto alarm = std::make_shared<Alarm>();
    alarm->wake = &wake;
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([alarm](const asio::error_code& error) {
        if (!error) alarm->ring();
    });
    std::optional<std::stop_callback<RingAlarm>> on_cancel;
    if (cancel_token) on_cancel.emplace(cancel_token->stop_token(), RingAlarm{alarm});
    asio::error_code ignored;
    co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    alarm->silence();

    std::lock_guard lock(mutex_);
    if (waiter.admitted) co_return Wait::Admitted;
    waiting_.erase(listed);
    co_return cancel_token && cancel_token->is_cancelled() ? Wait::Cancelled : Wait::TimedOut;
}

void OperationSlots::release() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        if (in_flight_ > 0) --in_flight_;  // a call made before a fork, ending in the child
        return;
    }
    Waiter& next = *waiting_.front();
    waiting_.pop_front();
    next.admitted = true;
    wake_up(next.wake);
}

}  // namespace brindlax::llm
