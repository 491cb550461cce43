#pragma once

// A run's hold on its thread in the checkpoint store (CheckpointStore::hold_thread), so that no
// other engine or process runs the thread meanwhile.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlax/graph/checkpoint_store.hpp"

namespace brindlax::graph {

// Holds the thread for the life of this object: taken at construction (ThreadBusyError while
// another holder has it), renewed meanwhile by the process's one renewal thread, which needs no
// GIL (a node that keeps the GIL, or a tool that works for ten minutes, cannot let the hold
// lapse), and released at destruction, however the run ends. A process forked from the holder's
// neither renews nor releases it.
class ThreadHold {
  public:
    // Holds nothing without a store or a thread id.
    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id);
    // The same, reading the thread's latest checkpoint into `latest` with the hold, in one store
    // call (CheckpointStore::hold_thread_and_load_latest); nothing without a store.
    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
               std::optional<Checkpoint>& latest);
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    // Saves the run's last checkpoint of the thread and lets the thread go with that save
    // (CheckpointStore::save_and_release_thread; `expected_latest_id` as there). A save that
    // fails keeps the hold until destruction. In a process forked from the holder's it only
    // saves. Only for a hold that holds.
    void save_last(const Checkpoint& checkpoint, const std::string* expected_latest_id);

  private:
    ThreadHold(std::shared_ptr<CheckpointStore> store, std::string thread_id,
               std::optional<Checkpoint>* latest);
    void take(CheckpointStore& store, std::optional<Checkpoint>* latest);
    void release() noexcept;

    std::shared_ptr<CheckpointStore> store_;
    std::string thread_id_;
    std::string holder_;
    std::uint64_t renewal_ = 0;  // its entry in the renewal thread's list; 0: none
    bool released_ = false;      // with the run's last save
    const pid_t process_;        // the process that took the hold
};

}  // namespace brindlax::graph
