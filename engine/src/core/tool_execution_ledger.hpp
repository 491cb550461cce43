#pragma once

// Which tool calls run and which wait, for the resources of one policy registry.
//
// Calls enter in arrival order. A call starts when its contract allows it and no earlier call
// that waits stands in its way: an earlier waiting call with the same resource key, or any
// earlier waiting Exclusive call. So no call overtakes another on its resource, and an
// Exclusive call is not starved by a stream of later ones.
//
// All state is guarded by one mutex that is never held while anything outside the ledger runs:
// waiting calls are woken through their wake functions after it is released.
//
// A forked child has none of the parent's calls: the ledger forgets them there, so the child's
// calls wait for none of them, and a call of the parent's that the child goes on with (it forked
// from inside that call) releases nothing when it ends.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/tool_execution_policy.hpp"

namespace brindlax {

// What the ledger needs to know of one call: its tool's policy, applied to the call.
struct ToolExecutionTicket {
    std::string tool_name;
    ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
    std::string resource_key;
    std::uint32_t capacity = 1;
    std::uint32_t max_pending = 0;
    // SingleFlight: calls with the same flight share one execution; empty for other contracts.
    std::string flight;
};

// One call's way through the ledger.
struct ToolExecutionEntry {
    enum class State {
        Waiting,    // queued for its turn
        Following,  // SingleFlight: waits for the result of an identical running call
        Running,    // holds its place: it may run
        Shared,     // SingleFlight: received the result of the call it followed
        Refused,    // turned away; `refusal` says why
        Withdrawn,  // left while waiting (cancelled)
        Released,   // ran and left
    };

    ToolExecutionTicket ticket;
    std::uint64_t sequence = 0;
    std::uint64_t era = 0;  // the ledger's era when the call entered (see ToolExecutionLedger)
    State state = State::Waiting;
    bool leads_flight = false;               // running, and identical calls follow it
    std::function<void()> wake;              // tells a waiting caller its state changed
    std::shared_ptr<const std::any> result;  // Shared
    std::string refusal;                     // Refused
};

class ToolExecutionLedger {
  public:
    // Enters a call: it is Running, Following or Refused at once, or Waiting until `wake` is
    // called. `wake` is called at most once, from whichever thread ends the wait.
    std::shared_ptr<ToolExecutionEntry> enter(ToolExecutionTicket ticket,
                                              std::function<void()> wake);
    // The entry's state, read under the ledger's lock.
    ToolExecutionEntry::State state_of(const ToolExecutionEntry& entry) const;
    // Hands a flight leader's result to the calls that follow it.
    void share(ToolExecutionEntry& entry, std::any result);
    // Ends a call's part: a running call releases its place (its followers, when it shared no
    // result, wait again for a turn of their own); a waiting or following call withdraws and is
    // woken. Does nothing for a call that has already left.
    void leave(const std::shared_ptr<ToolExecutionEntry>& entry);

  private:
    using Entry = ToolExecutionEntry;
    using EntryPtr = std::shared_ptr<Entry>;
    using Wakes = std::vector<std::function<void()>>;

    struct Resource {
        std::uint32_t running = 0;
        std::uint32_t waiting = 0;
        bool held_alone = false;  // a keyed-exclusive call runs
    };

    void start_waiting_calls(Wakes& wakes);
    bool try_join_flight(const EntryPtr& entry);
    void start(Entry& entry, Resource& resource, Wakes& wakes);
    void refuse(Entry& entry, std::string reason, Wakes& wakes);
    void dequeue(Entry& entry);
    void requeue_followers(const std::string& flight);
    void forget_idle(const std::string& resource_key);
    static void run(Wakes& wakes);
    void forget_calls_in_forked_child();

    mutable ForkSafeMutex mutex_;
    std::uint64_t era_ = 0;  // one more in each forked child: calls of an earlier one are gone
    std::uint64_t next_sequence_ = 0;
    std::map<std::uint64_t, EntryPtr> waiting_;  // by arrival
    std::unordered_map<std::string, Resource> resources_;
    std::unordered_map<std::string, std::vector<EntryPtr>> flights_;  // flight -> followers
    std::uint64_t running_ = 0;
    bool exclusive_running_ = false;
    ResetInForkedChild forget_calls_in_child_{[this] { forget_calls_in_forked_child(); }};
};

}  // namespace brindlax
