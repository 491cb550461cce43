#pragma once

// A run's hold on its thread in the checkpoint store (CheckpointStore::hold_thread), so that no
// other engine or process runs the thread meanwhile.

#include <sys/types.h>

#include <cstdint>
#include <memory>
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
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

  private:
    void release() noexcept;

    std::shared_ptr<CheckpointStore> store_;
    std::string thread_id_;
    std::string holder_;
    std::uint64_t renewal_ = 0;  // its entry in the renewal thread's list; 0: none
    const pid_t process_;        // the process that took the hold
};

}  // namespace brindlax::graph
