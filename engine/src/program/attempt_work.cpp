#include "attempt_work.hpp"

#include <asio/post.hpp>

namespace brindlax::program::detail {
namespace {

// The pools whose attempts this thread runs while it waits for them, innermost first.
struct DrivenPool {
    const asio::thread_pool* pool;
    const DrivenPool* outer;
};
thread_local const DrivenPool* driven_pools = nullptr;

}  // namespace

// A caller in drive(): it takes the handlers meant for the caller until it leaves, and then
// gives the scheduler threads those that no job of theirs will look for.
class AttemptWork::Driving {
  public:
    Driving(AttemptWork& work, std::unique_lock<std::mutex>& lock)
        : work_(work), lock_(lock), driven_{work.pool_.lock().get(), driven_pools} {
        work_.caller_ = Caller::Driving;
        work_.driver_ = std::this_thread::get_id();
        driven_pools = &driven_;
    }
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

    ~Driving() {
        driven_pools = driven_.outer;
        if (!lock_.owns_lock()) lock_.lock();  // a handler threw
        work_.caller_ = Caller::Away;
        work_.driver_running_ = false;
        work_.kept_for_caller_ = false;
        const std::size_t left =
            work_.jobs_.size() > work_.pool_jobs_ ? work_.jobs_.size() - work_.pool_jobs_ : 0;
        work_.pool_jobs_ += left;
        lock_.unlock();
        work_.post_to_pool(left);
    }

    void run(Job& job) {
        work_.driver_running_ = true;
        lock_.unlock();
        job();
        lock_.lock();
        work_.driver_running_ = false;
    }

  private:
    AttemptWork& work_;
    std::unique_lock<std::mutex>& lock_;
    const DrivenPool driven_;  // its pool only names the runtime: it is not kept alive
};

AttemptWork::AttemptWork(std::weak_ptr<asio::thread_pool> pool, bool caller_waits)
    : pool_(std::move(pool)), caller_(caller_waits ? Caller::Expected : Caller::Away) {}

void AttemptWork::post(Job job) {
    bool to_caller = false;
    bool caller_sleeps = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        to_caller = keeps_for_caller();
        if (to_caller) {
            kept_for_caller_ = true;
            caller_sleeps = !driver_running_;
        } else {
            ++pool_jobs_;
        }
    }
    if (!to_caller) {
        post_to_pool(1);
    } else if (caller_sleeps) {
        ready_.notify_all();
    }
}

// A caller takes a handler when it will look for one next: it waits for one, or it posted this
// one itself from the handler it runs. One at a time: the others go to the scheduler threads,
// which may run them beside it.
bool AttemptWork::keeps_for_caller() const {
    if (kept_for_caller_) return false;
    switch (caller_) {
        case Caller::Away:
            return false;
        case Caller::Expected:
            return true;
        case Caller::Driving:
            return !driver_running_ || driver_ == std::this_thread::get_id();
    }
    return false;
}

bool AttemptWork::take(Job& job) {
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
}

void AttemptWork::run_one() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        --pool_jobs_;
        if (!take(job)) return;
        // The handler kept for the caller may be this one: then the caller keeps none.
        if (pool_jobs_ >= jobs_.size()) kept_for_caller_ = false;
    }
    job();
}

// Without the pool (its runtime is gone, and every attempt has its result) nothing runs the
// handlers left; they go with this object.
void AttemptWork::post_to_pool(std::size_t count) {
    if (count == 0) return;
    const auto pool = pool_.lock();
    if (!pool) return;
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(*pool, [work = shared_from_this()] { work->run_one(); });
    }
}

bool AttemptWork::drive(const std::function<bool()>& finished,
                        std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mutex_);
    if (caller_ == Caller::Driving) {
        // Another thread drives the attempt: this one waits for the result.
        if (until) return ready_.wait_until(lock, *until, finished);
        ready_.wait(lock, finished);
        return true;
    }
    Driving driving(*this, lock);
    // What is queued runs here even once the attempt has finished: the end of its coroutine,
    // which would otherwise wake a scheduler thread for nothing else.
    Job job;
    while (take(job) || !finished()) {
        if (job) {
            kept_for_caller_ = false;
            driving.run(job);
        } else if (!until) {
            ready_.wait(lock);
        } else if (ready_.wait_until(lock, *until) == std::cv_status::timeout) {
            break;
        }
        if (until && std::chrono::steady_clock::now() >= *until) break;
    }
    return finished();
}

void AttemptWork::wake() {
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
}

bool runs_work_of(asio::thread_pool& pool) {
    if (pool.get_executor().running_in_this_thread()) return true;
    for (const DrivenPool* driven = driven_pools; driven; driven = driven->outer) {
        if (driven->pool == &pool) return true;
    }
    return false;
}

}  // namespace brindlax::program::detail
