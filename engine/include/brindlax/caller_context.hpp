#pragma once

// What the code that starts a run or a call carries along to the code the engine calls back on
// its own threads. The engine does not look inside: a host gives it one when it starts work
// (the Python binding: the caller's contextvars, so that a span started by a traced model call
// on an engine thread nests under the span current where the run was started), and makes it
// current again around each callback it runs for that work.
//
// The current one is kept per thread, for a stretch of code that does not suspend: a scope never
// spans a co_await, since the thread may run other work while the coroutine waits.

#include <memory>

namespace brindlax {

using CallerContext = std::shared_ptr<const void>;

// The caller context current on this thread; empty outside every scope.
const CallerContext& current_caller_context() noexcept;

// Makes `context` current on this thread until the scope ends, then the one before. An empty
// context leaves the current one as it is.
class CallerContextScope {
  public:
    explicit CallerContextScope(CallerContext context) noexcept;
    ~CallerContextScope();
    CallerContextScope(const CallerContextScope&) = delete;
    CallerContextScope& operator=(const CallerContextScope&) = delete;

  private:
    CallerContext previous_;
    bool entered_ = false;
};

}  // namespace brindlax
