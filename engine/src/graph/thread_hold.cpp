#include "thread_hold.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

using Clock = std::chrono::steady_clock;

// A hold as its run and its store's renewals share it.
struct LiveHold {
    HeldThread held;
    Clock::time_point taken;
    std::atomic<bool> lost = false;  // a renewal found another holder had taken the thread
};

namespace {

// How soon a release that failed is tried again.
constexpr std::chrono::milliseconds kReleaseRetry{200};

// The holds of one store, renewed all at once every interval on a thread of their own, and the
// releases that failed, made again until the store answers. A hold taken since the last
// renewal waits for the next: it has two more intervals before it lapses. So a run that ends
// within an interval costs the thread nothing. Each entry keeps its store alive; the thread
// ends at a renewal that finds nothing to do.
struct StoreRenewals {
    struct Renewed {
        std::shared_ptr<CheckpointStore> store;
        std::shared_ptr<LiveHold> hold;
    };
    struct Released {
        std::shared_ptr<CheckpointStore> store;
        HeldThread held;
    };
    // What one turn of the thread does, copied under the lock.
    struct Turn {
        std::shared_ptr<CheckpointStore> store;
        std::vector<std::shared_ptr<LiveHold>> renewed;
        std::vector<Released> released;
    };

    std::chrono::milliseconds interval;
    Clock::time_point next;
    std::map<std::string, Renewed> holds;  // by holder
    std::vector<Released> releases;
    // The parent's waits and notifications do not come along into a forked child.
    std::unique_ptr<std::condition_variable_any> wake =
        std::make_unique<std::condition_variable_any>();

    Turn take_turn(Clock::time_point now) {
        Turn turn;
        for (const auto& [holder, renewed] : holds) {
            turn.store = renewed.store;
            if (renewed.hold->taken + interval / 2 <= now) turn.renewed.push_back(renewed.hold);
        }
        turn.released = std::exchange(releases, {});
        if (!turn.released.empty()) turn.store = turn.released.front().store;
        return turn;
    }
};

// Calls the store; whatever it throws leaves the releases to be tried again.
std::vector<StoreRenewals::Released> keep(StoreRenewals::Turn& turn) {
    if (turn.renewed.empty() && turn.released.empty()) return {};
    std::vector<HeldThread> renewed;
    for (const auto& hold : turn.renewed) renewed.push_back(hold->held);
    std::vector<HeldThread> released;
    for (const auto& release : turn.released) released.push_back(release.held);
    try {
        for (const std::string& holder : turn.store->keep_thread_holds(renewed, released)) {
            for (const auto& hold : turn.renewed) {
                if (hold->held.holder == holder) hold->lost = true;
            }
        }
        return {};
    } catch (...) {
        return std::move(turn.released);
    }
}

// The renewals of every store of the process that has live holds or releases to make, each
// store on a thread of its own: one that stops answering keeps no other store's holds waiting.
// Renewing calls a store (a Python store takes the GIL there); the lock is never held meanwhile.
class HoldRenewals {
  public:
    void add(const std::shared_ptr<CheckpointStore>& store, const std::shared_ptr<LiveHold>& hold,
             std::chrono::milliseconds interval) {
        std::lock_guard lock(mutex_);
        StoreRenewals& renewals = renewals_of(store, interval);
        renewals.holds.emplace(hold->held.holder, StoreRenewals::Renewed{store, hold});
        // Only a store that reuses a gone one's address can come with a shorter interval.
        if (renewals.next > hold->taken + interval) {
            renewals.interval = interval;
            renewals.next = hold->taken + interval;
            renewals.wake->notify_one();
        }
    }

    // The store reference goes after the lock: dropping a Python store takes the GIL.
    void remove(const CheckpointStore* store, const std::string& holder) {
        std::unique_lock lock(mutex_);
        const auto renewals = stores_.find(store);
        if (renewals == stores_.end()) return;
        const auto found = renewals->second->holds.find(holder);
        if (found == renewals->second->holds.end()) return;
        const StoreRenewals::Renewed gone = std::move(found->second);
        renewals->second->holds.erase(found);
        lock.unlock();
    }

    void release_later(const std::shared_ptr<CheckpointStore>& store, HeldThread held,
                       std::chrono::milliseconds interval) {
        std::lock_guard lock(mutex_);
        StoreRenewals& renewals = renewals_of(store, interval);
        renewals.releases.push_back({store, std::move(held)});
        const Clock::time_point soon = Clock::now() + kReleaseRetry;
        if (renewals.next > soon) {
            renewals.next = soon;
            renewals.wake->notify_one();
        }
    }

  private:
    StoreRenewals& renewals_of(const std::shared_ptr<CheckpointStore>& store,
                               std::chrono::milliseconds interval) {
        auto& renewals = stores_[store.get()];
        if (!renewals) {
            renewals = std::make_shared<StoreRenewals>();
            renewals->interval = interval;
            renewals->next = Clock::now() + interval;
            std::thread([this, key = store.get(), renewals] {
                renew_until_idle(key, renewals);
            }).detach();
        }
        return *renewals;
    }

    // Whatever escapes a turn (memory ran out) ends the renewals of the store, whose holds then
    // lapse, rather than the process.
    void renew_until_idle(const CheckpointStore* key,
                          const std::shared_ptr<StoreRenewals>& renewals) noexcept {
        try {
            renew(key, renewals);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (const auto found = stores_.find(key);
                found != stores_.end() && found->second == renewals)
                stores_.erase(found);
        }
    }

    void renew(const CheckpointStore* key, const std::shared_ptr<StoreRenewals>& renewals) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now < renewals->next) {
                renewals->wake->wait_until(lock, renewals->next);
                continue;
            }
            if (renewals->holds.empty() && renewals->releases.empty()) {
                stores_.erase(key);
                return;
            }
            StoreRenewals::Turn turn = renewals->take_turn(now);
            renewals->next = now + renewals->interval;
            lock.unlock();
            std::vector<StoreRenewals::Released> failed = keep(turn);
            turn = {};
            lock.lock();
            if (failed.empty()) continue;
            for (auto& release : failed) renewals->releases.push_back(std::move(release));
            renewals->next = std::min(renewals->next, Clock::now() + kReleaseRetry);
        }
    }

    ForkSafeMutex mutex_;
    std::map<const CheckpointStore*, std::shared_ptr<StoreRenewals>> stores_;
    // A forked child has no renewal threads and renews none of the parent's holds. What they
    // refer to is left as it is: dropping it could close a store the parent still uses.
    ResetInForkedChild forget_in_child_{[this] {
        for (auto& [store, renewals] : stores_) {
            static_cast<void>(renewals->wake.release());
            new std::shared_ptr<StoreRenewals>(std::move(renewals));
        }
        stores_.clear();
    }};
};

// Made at load, before any thread runs, and never destroyed: its threads outlive every static.
HoldRenewals& renewals = *new HoldRenewals;

}  // namespace

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id)
    : ThreadHold(std::move(store), std::move(thread_id), Reading{}) {}

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                       std::optional<Checkpoint>& latest)
    : ThreadHold(std::move(store), std::move(thread_id), Reading{.latest = &latest}) {}

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                       const std::string& request_id, RequestLookup& found)
    : ThreadHold(std::move(store), std::move(thread_id),
                 Reading{.request_id = &request_id, .found = &found}) {}

ThreadHold::ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                       Reading reading)
    : process_(::getpid()) {
    if (!store || thread_id.empty()) return;
    auto live = std::make_shared<LiveHold>();
    live->held = {std::move(thread_id), Checkpoint::generate_id()};
    take(*store, live->held, reading);
    live->taken = Clock::now();
    store_ = std::move(store);
    live_ = std::move(live);
    try {
        const std::chrono::milliseconds interval = store_->thread_hold_renewal_interval();
        if (interval > std::chrono::milliseconds::zero()) renewals.add(store_, live_, interval);
    } catch (...) {
        release();
        throw;
    }
}

ThreadHold::~ThreadHold() {
    if (store_ && !released_ && process_ == ::getpid()) release();
}

void ThreadHold::take(CheckpointStore& store, const HeldThread& held, const Reading& reading) {
    if (reading.found != nullptr) {
        *reading.found =
            store.hold_thread_and_find_request(held.thread_id, held.holder, *reading.request_id);
        return;
    }
    if (reading.latest == nullptr) return store.hold_thread(held.thread_id, held.holder);
    *reading.latest = store.hold_thread_and_load_latest(held.thread_id, held.holder);
}

// A process forked from the holder's saves alone: the hold is its parent's to let go.
void ThreadHold::save_last(const Checkpoint& checkpoint, const std::string* expected_latest_id) {
    if (!store_) throw std::logic_error("ThreadHold::save_last: the hold holds nothing");
    if (process_ != ::getpid()) {
        return expected_latest_id ? store_->save_if_latest(checkpoint, *expected_latest_id)
                                  : store_->save(checkpoint);
    }
    store_->save_and_release_thread(checkpoint, expected_latest_id, live_->held.holder);
    released_ = true;
    renewals.remove(store_.get(), live_->held.holder);
}

void ThreadHold::require_held() const {
    if (live_ && live_->lost) throw ThreadHoldLostError(live_->held.thread_id);
}

// A release that fails is left to the store's renewals; a store that renews nothing lets the
// hold lapse at its time.
void ThreadHold::release() noexcept {
    renewals.remove(store_.get(), live_->held.holder);
    try {
        store_->release_thread(live_->held.thread_id, live_->held.holder);
    } catch (...) {
        try {
            const std::chrono::milliseconds interval = store_->thread_hold_renewal_interval();
            if (interval > std::chrono::milliseconds::zero())
                renewals.release_later(store_, live_->held, interval);
        } catch (...) {
        }
    }
}

void require_thread_held(const RunContext& run) {
    if (run.thread_hold) run.thread_hold->require_held();
}

}  // namespace brindlax::graph
