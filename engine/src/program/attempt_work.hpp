#pragma once

// The work of one attempt of a program run, and the executor its coroutines run on.
//
// A caller that waits for its run (ProgramRuntime::run, ProgramHandle::wait) runs the attempt's
// work on its own thread while it waits: a short run then needs no scheduler thread at all, and
// no hand-off to one and back. Each handler posted to the attempt goes to that caller when it
// will look for work next (it is waiting for work, or it posted the handler itself), and to a
// scheduler thread otherwise, so the nodes of a step that run at once still spread over the
// scheduler threads. Nothing spins: a thread without work sleeps. When the caller stops waiting,
// the work it leaves goes to the scheduler threads.

#include <asio/execution.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace brindlax::program::detail {

// A handler that runs once; movable only, as asio's handlers are.
class Job {
  public:
    Job() = default;
    template <class F>
    explicit Job(F&& f) : call_(std::make_unique<Call<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { std::exchange(call_, nullptr)->run(); }
    explicit operator bool() const noexcept { return call_ != nullptr; }

  private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Call final : Callable {
        explicit Call(F f) : function(std::move(f)) {}
        void run() override { std::move(function)(); }
        F function;
    };
    std::unique_ptr<Callable> call_;
};

class AttemptWork : public std::enable_shared_from_this<AttemptWork> {
  public:
    // `caller_waits`: the caller that starts the attempt waits for it at once, so the attempt's
    // first handler waits for that caller rather than for a scheduler thread.
    AttemptWork(std::weak_ptr<asio::thread_pool> pool, bool caller_waits);

    void post(Job job);
    // Runs the attempt's handlers on this thread until `finished()` holds and none is left, or
    // until `until` has passed, sleeping while there are none, and returns finished(). A second
    // thread that waits at the same time only sleeps. `finished` is read under the lock that wake()
    // takes.
    bool drive(const std::function<bool()>& finished,
               std::optional<std::chrono::steady_clock::time_point> until);
    // Lets a thread in drive() look at `finished` again.
    void wake();

  private:
    enum class Caller { Away, Expected, Driving };

    class Driving;

    void run_one();
    void post_to_pool(std::size_t count);
    bool keeps_for_caller() const;
    // The next handler; false when there is none.
    bool take(Job& job);

    const std::weak_ptr<asio::thread_pool> pool_;

    std::mutex mutex_;  // guards the members below
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::size_t pool_jobs_ = 0;  // jobs posted to the pool that have not looked at jobs_ yet
    Caller caller_;
    std::thread::id driver_;
    bool driver_running_ = false;   // the driving caller is in a handler
    bool kept_for_caller_ = false;  // a handler waits for the caller, not for the pool
};

// Where an attempt's coroutines run: its AttemptWork. Timers and channels take their services
// from the scheduler pool.
class AttemptExecutor {
  public:
    AttemptExecutor(asio::thread_pool& pool, std::shared_ptr<AttemptWork> work) noexcept
        : pool_(&pool), work_(std::move(work)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    AttemptExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        work_->post(Job(std::forward<F>(f)));
    }

    friend bool operator==(const AttemptExecutor& a, const AttemptExecutor& b) noexcept {
        return a.work_ == b.work_;
    }
    friend bool operator!=(const AttemptExecutor& a, const AttemptExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    asio::thread_pool* pool_;
    std::shared_ptr<AttemptWork> work_;
};

// Whether this thread runs work of `pool`'s runtime: one of its threads, or a caller that runs
// an attempt of it while waiting for it.
bool runs_work_of(asio::thread_pool& pool);

}  // namespace brindlax::program::detail
