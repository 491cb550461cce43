#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/a2a/task.hpp"

namespace brindlax::a2a {

// A streamed send whose agent went quiet after it had sent events: the time-out passed before
// the task settled. Carries the task as those events left it.
class StreamTimedOut : public std::runtime_error {
  public:
    StreamTimedOut(const std::string& message, Task task)
        : std::runtime_error(message), task_(std::move(task)) {}

    const Task& task() const noexcept { return task_; }

  private:
    Task task_;
};

}  // namespace brindlax::a2a
