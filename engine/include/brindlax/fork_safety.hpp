#pragma once

// Engine state that stays usable in a process forked while engine threads were busy.
//
// fork() copies only the thread that calls it. A lock that another thread held at that moment
// would stay held in the child for good, and what it guarded could be half changed. So the
// forking thread takes every ForkSafeMutex of the process before fork(), waiting for each holder
// to finish its piece of work; afterwards both processes release them, and the child inherits
// each lock free and what it guards whole. Then the child runs every ResetInForkedChild, for
// state that counts the parent's threads or work (runs in progress, connections in use).
//
// Code that holds a ForkSafeMutex holds it briefly and never, meanwhile, waits for another
// thread or for Python (the forking thread may hold the GIL), takes another ForkSafeMutex, or
// makes or destroys a ForkSafeMutex or ResetInForkedChild.

#include <functional>
#include <mutex>

namespace brindlax {

// A std::mutex that is taken around fork() (see above). Meets Lockable, so std::lock_guard,
// std::unique_lock and std::condition_variable_any take it.
class ForkSafeMutex {
  public:
    ForkSafeMutex();
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Runs `reset` in a forked child right after fork(), on the forking thread, while it is the only
// thread and every ForkSafeMutex is free. `reset` must not throw, nor make or destroy a
// ForkSafeMutex or ResetInForkedChild.
class ResetInForkedChild {
  public:
    explicit ResetInForkedChild(std::function<void()> reset);
    ~ResetInForkedChild();
    ResetInForkedChild(const ResetInForkedChild&) = delete;
    ResetInForkedChild& operator=(const ResetInForkedChild&) = delete;

    void run() const noexcept { reset_(); }

  private:
    std::function<void()> reset_;
};

}  // namespace brindlax
