#include "brindlax/pybind/pool_call.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "brindlax/pybind/tool_pool.hpp"

namespace brindlax::pybind {
namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// One piece of work on the pool, shared by its pool task and the coroutine that awaits it.
class PoolCall {
  public:
    explicit PoolCall(WakeChannel& waiter) : waiter_(&waiter) {}

    // On the pool thread.
    void run(const std::function<void()>& work) {
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) return;
        }
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        finished_ = true;
        if (waiter_) waiter_->try_send(asio::error_code{}, 0);
    }

    // On the awaiting coroutine's executor: it waits no more, whether the work is over or not.
    void leave() {
        std::lock_guard lock(mutex_);
        waiter_ = nullptr;
    }

    // Once the awaiting coroutine has woken: rethrows the work's error. Throws operation_aborted
    // when the work is not over (the awaiting operation was cancelled).
    void outcome() {
        std::lock_guard lock(mutex_);
        if (!finished_) throw asio::system_error(asio::error::operation_aborted);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    std::mutex mutex_;     // guards the members below
    WakeChannel* waiter_;  // null once nobody waits
    bool finished_ = false;
    std::exception_ptr error_;
};

struct LeaveWhenDone {
    PoolCall& call;
    ~LeaveWhenDone() { call.leave(); }
};

}  // namespace

asio::awaitable<void> run_on_tool_pool(std::function<void()> work) {
    // Cancelled already: the work does not start.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
    asio::thread_pool& pool = tool_thread_pool();
    WakeChannel done(co_await asio::this_coro::executor, 1);
    auto call = std::make_shared<PoolCall>(done);
    const LeaveWhenDone leave{*call};  // the pool task never wakes a channel that is gone
    asio::post(pool, [call, work = std::move(work)] { call->run(work); });
    asio::error_code woken_by;  // operation_aborted: the awaiting operation was cancelled
    co_await done.async_receive(asio::redirect_error(asio::use_awaitable, woken_by));
    call->outcome();
}

}  // namespace brindlax::pybind
