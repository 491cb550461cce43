#pragma once

// A run's hold on its thread in the checkpoint store (CheckpointStore::hold_thread), so that no
// other engine or process runs the thread meanwhile.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/run_context.hpp"

namespace brindlax::graph {

struct LiveHold;

// Holds the thread for the life of this object: taken at construction (ThreadBusyError while
// another holder has it), renewed meanwhile by a thread of its store's own, which needs no GIL
// (a node that keeps the GIL, or a tool that works for ten minutes, cannot let the hold lapse)
// and waits on no other store, and released at destruction, however the run ends. A run shares
// it with the tool calls it leaves behind when cancelled, so the thread stays held until they
// return. A release that fails is made again by the store's renewal thread until the store
// answers. A process forked from the holder's neither renews nor releases it.
class ThreadHold {
  public:
    // Holds nothing without a store or a thread id.
    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id);
    // The same, reading the thread's latest checkpoint into `latest` with the hold, in one store
    // call (CheckpointStore::hold_thread_and_load_latest); nothing without a store.
    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
               std::optional<Checkpoint>& latest);
    // The same for a run that names its request: reads what it needs into `found` with the hold
    // (CheckpointStore::hold_thread_and_find_request).
    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
               const std::string& request_id, RequestLookup& found);
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    // Throws ThreadHoldLostError once a renewal found that another holder took the thread.
    void require_held() const;

    // Saves the run's last checkpoint of the thread and lets the thread go with that save
    // (CheckpointStore::save_and_release_thread; `expected_latest_id` as there). A save that
    // fails keeps the hold until destruction. In a process forked from the holder's it only
    // saves. Only for a hold that holds.
    void save_last(const Checkpoint& checkpoint, const std::string* expected_latest_id);

  private:
    // What a take reads with it, in the same store call: nothing (null), the thread's latest
    // checkpoint, or what a run that names its request needs.
    struct Reading {
        std::optional<Checkpoint>* latest = nullptr;
        const std::string* request_id = nullptr;
        RequestLookup* found = nullptr;
    };

    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id, Reading reading);
    void take(CheckpointStore& store, const HeldThread& held, const Reading& reading);
    void release() noexcept;

    std::shared_ptr<CheckpointStore> store_;
    std::shared_ptr<LiveHold> live_;  // what the renewals share; none while nothing is held
    bool released_ = false;           // with the run's last save
    const pid_t process_;             // the process that took the hold
};

// What each node, tool call, model call and save of a run calls first: throws
// ThreadHoldLostError for a run whose hold another holder took.
void require_thread_held(const RunContext& run);

}  // namespace brindlax::graph
