#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/a2a/task.hpp"

namespace brindlax::a2a {

// A streamed send that failed after the agent had sent events, before the stream ended: its
// time budget ran out or its connection broke. Carries the task as those events left it.
class StreamCutShort : public std::runtime_error {
  public:
    StreamCutShort(const std::string& message, Task task)
        : std::runtime_error(message), task_(std::move(task)) {}

    const Task& task() const noexcept { return task_; }

  private:
    Task task_;
};

}  // namespace brindlax::a2a
