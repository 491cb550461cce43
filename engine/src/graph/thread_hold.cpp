#include "thread_hold.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/checkpoint.hpp"

namespace brindlax::graph {
namespace {

using Clock = std::chrono::steady_clock;

struct Renewal {
    std::shared_ptr<CheckpointStore> store;
    std::string thread_id;
    std::string holder;
    std::chrono::milliseconds interval;
    Clock::time_point due;
};

// The one thread of the process that renews the holds of live runs, each at its store's
// interval. It starts with the first hold and never ends: the process ends it. Renewing calls a
// store (a Python store takes the GIL there); the list's lock is never held meanwhile.
class HoldRenewals {
  public:
    std::uint64_t add(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                      std::string holder, std::chrono::milliseconds interval) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        renewals_.emplace(id, Renewal{std::move(store), std::move(thread_id), std::move(holder),
                                      interval, Clock::now() + interval});
        if (!started_) {
            std::thread([this] { renew_forever(); }).detach();
            started_ = true;
        }
        wake_->notify_one();
        return id;
    }

    // The store reference goes after the lock: dropping a Python store takes the GIL.
    void remove(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        const auto found = renewals_.find(id);
        if (found == renewals_.end()) return;
        const std::shared_ptr<CheckpointStore> store = std::move(found->second.store);
        renewals_.erase(found);
        lock.unlock();
    }

  private:
    void renew_forever() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (renewals_.empty()) {
                wake_->wait(lock);
                continue;
            }
            const Clock::time_point due = next_due();
            if (Clock::now() < due) {
                wake_->wait_until(lock, due);
                continue;
            }
            std::vector<Renewal> now_due = take_due();
            lock.unlock();
            renew(now_due);
            now_due.clear();
            lock.lock();
        }
    }

    Clock::time_point next_due() const {
        Clock::time_point due = Clock::time_point::max();
        for (const auto& [id, renewal] : renewals_) due = std::min(due, renewal.due);
        return due;
    }

    std::vector<Renewal> take_due() {
        std::vector<Renewal> due;
        const Clock::time_point now = Clock::now();
        for (auto& [id, renewal] : renewals_) {
            if (renewal.due > now) continue;
            due.push_back(renewal);
            renewal.due = now + renewal.interval;
        }
        return due;
    }

    // A failed renewal is tried again at the next interval; the hold lapses only when they keep
    // failing, and then the stale-save check still refuses the run's saves.
    static void renew(const std::vector<Renewal>& due) {
        for (const Renewal& renewal : due) {
            try {
                renewal.store->renew_thread_hold(renewal.thread_id, renewal.holder);
            } catch (const std::exception&) {
            }
        }
    }

    ForkSafeMutex mutex_;
    // The parent's waits and notifications do not come along into a forked child.
    std::unique_ptr<std::condition_variable_any> wake_ =
        std::make_unique<std::condition_variable_any>();
    std::map<std::uint64_t, Renewal> renewals_;
    std::uint64_t next_id_ = 1;
    bool started_ = false;
    // A forked child has no renewal thread and renews none of the parent's holds. What they
    // refer to is left as it is: dropping it could close a store the parent still uses.
    ResetInForkedChild forget_in_child_{[this] {
        new std::map<std::uint64_t, Renewal>(std::move(renewals_));
        renewals_.clear();
        static_cast<void>(wake_.release());
        wake_ = std::make_unique<std::condition_variable_any>();
        started_ = false;
    }};
};

// Made at load, before any thread runs, and never destroyed: its thread outlives every static.
HoldRenewals& renewals = *new HoldRenewals;

}  // namespace

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id)
    : ThreadHold(std::move(store), std::move(thread_id), nullptr) {}

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                       std::optional<Checkpoint>& latest)
    : ThreadHold(std::move(store), std::move(thread_id), &latest) {}

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                       std::optional<Checkpoint>* latest)
    : thread_id_(std::move(thread_id)), process_(::getpid()) {
    if (!store || thread_id_.empty()) return;
    holder_ = Checkpoint::generate_id();
    take(*store, latest);
    store_ = std::move(store);
    try {
        const std::chrono::milliseconds interval = store_->thread_hold_renewal_interval();
        if (interval > std::chrono::milliseconds::zero())
            renewal_ = renewals.add(store_, thread_id_, holder_, interval);
    } catch (...) {
        release();
        throw;
    }
}

ThreadHold::~ThreadHold() {
    if (store_ && !released_ && process_ == ::getpid()) release();
}

void ThreadHold::take(CheckpointStore& store, std::optional<Checkpoint>* latest) {
    if (latest == nullptr) return store.hold_thread(thread_id_, holder_);
    *latest = store.hold_thread_and_load_latest(thread_id_, holder_);
}

// A process forked from the holder's saves alone: the hold is its parent's to let go.
void ThreadHold::save_last(const Checkpoint& checkpoint, const std::string* expected_latest_id) {
    if (!store_) throw std::logic_error("ThreadHold::save_last: the hold holds nothing");
    if (process_ != ::getpid()) {
        return expected_latest_id ? store_->save_if_latest(checkpoint, *expected_latest_id)
                                  : store_->save(checkpoint);
    }
    store_->save_and_release_thread(checkpoint, expected_latest_id, holder_);
    released_ = true;
    if (renewal_ != 0) renewals.remove(renewal_);
    renewal_ = 0;
}

// A release that fails leaves the hold to lapse at its time.
void ThreadHold::release() noexcept {
    if (renewal_ != 0) renewals.remove(renewal_);
    try {
        store_->release_thread(thread_id_, holder_);
    } catch (const std::exception&) {
    }
}

}  // namespace brindlax::graph
