/*
 * Decides when each tool call may run, per resource key, in arrival order. `enter` files an entry
 * in `waiting_` under a fresh sequence number. `start_waiting_calls` then scans the queue oldest
 * first and starts, refuses or holds back each call, or attaches a SingleFlight call to a running
 * flight. `leave` undoes a call's counts and rescans, and `share` hands a flight leader's result
 * to its followers. Wake functions are gathered in a `Wakes` list while the mutex is held and are
 * called by `run` only after it is released. The counters in `resources_`, `running_` and
 * `exclusive_running_` must match the states of the entries.
 */
#include "tool_execution_ledger.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace brindlax {
namespace {

using State = ToolExecutionEntry::State;

// Whether the resource has room for one more call of the ticket's contract (Exclusive is
// decided by the caller). A keyed-exclusive call holds its resource alone.
bool has_room(const ToolExecutionTicket& ticket, std::uint32_t running, bool held_alone) {
    // While a KeyedExclusive call holds the resource, every contract is kept out, Reentrant
    // included.
    if (held_alone) return false;
    switch (ticket.concurrency) {
        case ToolConcurrency::Reentrant:
            return true;
        case ToolConcurrency::KeyedExclusive:
            return running == 0;
        default:
            // Contracts other than the two above are bounded by `capacity`: with capacity 2,
            // running 1 leaves room and running 2 leaves none.
            return running < ticket.capacity;
    }
}

std::string too_many_waiting(const ToolExecutionTicket& ticket, std::uint32_t waiting) {
    return "Tool \"" + ticket.tool_name + "\" was refused: resource \"" + ticket.resource_key +
           "\" is busy and " + std::to_string(waiting) +
           " calls already wait for it (max_pending " + std::to_string(ticket.max_pending) + ")";
}

std::string at_external_limit(const ToolExecutionTicket& ticket) {
    return "Tool \"" + ticket.tool_name + "\" was refused: resource \"" + ticket.resource_key +
           "\" is at its limit of " + std::to_string(ticket.capacity) + " concurrent calls";
}

}  // namespace

std::shared_ptr<ToolExecutionEntry> ToolExecutionLedger::enter(ToolExecutionTicket ticket,
                                                               std::function<void()> wake) {
    auto entry = std::make_shared<Entry>();
    entry->ticket = std::move(ticket);
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        // `waiting_` is an ordered map on this number, so scans go by arrival; requeued followers
        // keep it and so regain their old place.
        entry->sequence = next_sequence_++;
        entry->era = era_;
        waiting_.emplace(entry->sequence, entry);
        ++resources_[entry->ticket.resource_key].waiting;
        // The full scan settles the new call at once: it starts, follows a running flight, is
        // refused (ExternalLimited), or stays Waiting.
        start_waiting_calls(wakes);
        if (entry->state == State::Waiting) {
            // Counted without itself: max_pending calls may wait.
            const auto others = resources_[entry->ticket.resource_key].waiting - 1;
            // With max_pending 0, any call that would have to wait is refused; with max_pending 2,
            // a third waiting call is turned away.
            if (others >= entry->ticket.max_pending) {
                refuse(*entry, too_many_waiting(entry->ticket, others), wakes);
                // `refuse` lowered the waiting count, so the resource record may now be unused and
                // is dropped.
                forget_idle(entry->ticket.resource_key);
            }
        }
        // Only a call that is still waiting keeps its wake; the wakes that start or refuse queued
        // above were still empty, and `run` skips empty ones.
        if (entry->state == State::Waiting || entry->state == State::Following) {
            entry->wake = std::move(wake);
        }
    }
    run(wakes);
    return entry;
}

ToolExecutionEntry::State ToolExecutionLedger::state_of(const ToolExecutionEntry& entry) const {
    std::lock_guard lock(mutex_);
    return entry.state;
}

void ToolExecutionLedger::share(ToolExecutionEntry& entry, std::any result) {
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        // Only the current-era leader shares, and only once: clearing `leads_flight` also stops
        // `leave` from requeueing the followers afterwards.
        if (!entry.leads_flight || entry.era != era_) return;
        entry.leads_flight = false;
        // Extracting the flight means a later identical call no longer joins this one and leads a
        // flight of its own.
        auto flight = flights_.extract(entry.ticket.flight);
        // All followers point at this one const result.
        auto shared = std::make_shared<const std::any>(std::move(result));
        for (const auto& follower : flight.mapped()) {
            follower->state = State::Shared;
            follower->result = shared;
            wakes.push_back(std::exchange(follower->wake, nullptr));
        }
    }
    run(wakes);
}

void ToolExecutionLedger::leave(const std::shared_ptr<ToolExecutionEntry>& entry) {
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (entry->era != era_) return;  // a call of the parent's, forgotten at the fork
        const std::string& key = entry->ticket.resource_key;
        switch (entry->state) {
            // Reverses each count that `start` made for this contract.
            case State::Running: {
                Resource& resource = resources_[key];
                --resource.running;
                --running_;
                if (entry->ticket.concurrency == ToolConcurrency::Exclusive) {
                    exclusive_running_ = false;
                }
                if (entry->ticket.concurrency == ToolConcurrency::KeyedExclusive) {
                    resource.held_alone = false;
                }
                // A leader that ends without sharing sends its followers back to the queue, where
                // the rescan below may start one as the new leader.
                if (entry->leads_flight) {
                    entry->leads_flight = false;
                    requeue_followers(entry->ticket.flight);
                }
                entry->state = State::Released;
                break;
            }
            // The caller's own wake is called as well, so a thread blocked on it sees Withdrawn.
            case State::Waiting:
                dequeue(*entry);
                entry->state = State::Withdrawn;
                wakes.push_back(std::exchange(entry->wake, nullptr));
                break;
            case State::Following: {
                // Following entries are not in `waiting_` and are not counted there, so they only
                // leave the follower list.
                if (auto flight = flights_.find(entry->ticket.flight); flight != flights_.end()) {
                    std::erase(flight->second, entry);
                }
                entry->state = State::Withdrawn;
                wakes.push_back(std::exchange(entry->wake, nullptr));
                break;
            }
            default:
                // Shared, Refused, Withdrawn and Released calls have already left; nothing is
                // counted for them and no rescan is needed.
                return;
        }
        // The freed place or the removed waiter may let later calls start.
        start_waiting_calls(wakes);
        forget_idle(key);
    }
    run(wakes);
}

void ToolExecutionLedger::start_waiting_calls(Wakes& wakes) {
    // Resources held up by an earlier call that still waits: later calls queue behind it.
    std::unordered_set<std::string_view> held_up;
    // An Exclusive call runs, or waits ahead: nothing later may start.
    bool all_held_up = exclusive_running_;
    for (auto next = waiting_.begin(); next != waiting_.end();) {
        EntryPtr entry = next->second;
        ++next;  // `entry` may leave the queue below
        // Joining a running flight is tried before `all_held_up`, so a follower never waits behind
        // an Exclusive call; skipped calls simply stay queued.
        if (try_join_flight(entry) || all_held_up) continue;
        const ToolExecutionTicket& ticket = entry->ticket;
        Resource& resource = resources_[ticket.resource_key];
        const bool behind = held_up.contains(ticket.resource_key);
        switch (ticket.concurrency) {
            case ToolConcurrency::Exclusive:
                // A call waiting ahead of it would mean some call runs, so none does.
                if (running_ == 0) start(*entry, resource, wakes);
                // Set whether or not it started, so every later call waits behind it.
                all_held_up = true;
                break;
            case ToolConcurrency::ExternalLimited:
                // ExternalLimited never queues: if it cannot start on this scan it is refused.
                if (!behind && has_room(ticket, resource.running, resource.held_alone)) {
                    start(*entry, resource, wakes);
                } else {
                    refuse(*entry, at_external_limit(ticket), wakes);
                }
                break;
            default:
                if (!behind && has_room(ticket, resource.running, resource.held_alone)) {
                    start(*entry, resource, wakes);
                } else {
                    // Later calls on this key stay behind this one even when their own contract
                    // would fit, e.g. a Reentrant call behind a waiting capacity-1 call.
                    held_up.insert(ticket.resource_key);
                }
        }
    }
}

// Succeeds only while a leader with the same flight name runs and has not shared; the follower
// leaves the queue and its waiting count.
bool ToolExecutionLedger::try_join_flight(const EntryPtr& entry) {
    if (entry->ticket.concurrency != ToolConcurrency::SingleFlight) return false;
    auto flight = flights_.find(entry->ticket.flight);
    if (flight == flights_.end()) return false;
    dequeue(*entry);
    entry->state = State::Following;
    flight->second.push_back(entry);
    return true;
}

void ToolExecutionLedger::start(Entry& entry, Resource& resource, Wakes& wakes) {
    dequeue(entry);
    entry.state = State::Running;
    ++resource.running;
    ++running_;
    if (entry.ticket.concurrency == ToolConcurrency::Exclusive) exclusive_running_ = true;
    if (entry.ticket.concurrency == ToolConcurrency::KeyedExclusive) resource.held_alone = true;
    if (entry.ticket.concurrency == ToolConcurrency::SingleFlight) {
        // An empty follower list marks the flight as running; `leads_flight` marks this entry as
        // its leader.
        flights_.emplace(entry.ticket.flight, std::vector<EntryPtr>{});
        entry.leads_flight = true;
    }
    // Taking the wake out ensures it can be called at most once.
    wakes.push_back(std::exchange(entry.wake, nullptr));
}

void ToolExecutionLedger::refuse(Entry& entry, std::string reason, Wakes& wakes) {
    dequeue(entry);
    entry.state = State::Refused;
    entry.refusal = std::move(reason);
    wakes.push_back(std::exchange(entry.wake, nullptr));
}

// Every removal from `waiting_` goes through here, keeping the resource's waiting count in step;
// the record itself is dropped only by `forget_idle`.
void ToolExecutionLedger::dequeue(Entry& entry) {
    waiting_.erase(entry.sequence);
    --resources_[entry.ticket.resource_key].waiting;
}

void ToolExecutionLedger::requeue_followers(const std::string& flight) {
    auto followers = flights_.extract(flight);
    // An extract on a missing key gives an empty handle, so an unknown flight does nothing.
    if (followers.empty()) return;
    for (const auto& follower : followers.mapped()) {
        follower->state = State::Waiting;
        // Each follower keeps its wake, which is called once a later scan starts or refuses it.
        waiting_.emplace(follower->sequence, follower);
        ++resources_[follower->ticket.resource_key].waiting;
    }
}

void ToolExecutionLedger::forget_idle(const std::string& resource_key) {
    auto resource = resources_.find(resource_key);
    if (resource != resources_.end() && resource->second.running == 0 &&
        resource->second.waiting == 0) {
        resources_.erase(resource);
    }
}

// Runs in a forked child; entries that callers still hold keep the old era, so `share` and `leave`
// ignore them.
void ToolExecutionLedger::forget_calls_in_forked_child() {
    ++era_;
    waiting_.clear();
    resources_.clear();
    flights_.clear();
    running_ = 0;
    exclusive_running_ = false;
}

void ToolExecutionLedger::run(Wakes& wakes) {
    for (auto& wake : wakes) {
        if (wake) wake();
    }
}

}  // namespace brindlax
