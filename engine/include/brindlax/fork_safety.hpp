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
// thread or for Python (the forking thread may hold the GIL), or makes or destroys a
// ForkSafeMutex or ResetInForkedChild. It takes another ForkSafeMutex only of a later level
// (LockLevel), and fork() takes them level by level, so the forking thread never waits for a
// holder that waits for a lock the forking thread has taken.
//
// Builds with assertions, and builds configured with BRINDLAX_CHECK_LOCK_ORDER (the test build),
// check both rules as the locks are taken: a thread that takes a ForkSafeMutex while it holds one
// of that level or a later one, or enters Python while it holds any (expect_no_fork_safe_lock),
// ends the process with a message that names the locks by where they were made.
//
// A process-wide object that holds a ForkSafeMutex or ResetInForkedChild is made at load, before
// any thread runs, not on first use: its maker waits for a forking thread, so a fork would find it
// half made, and the child would wait for it for good.

#include <functional>
#include <mutex>
#include <source_location>

namespace brindlax {

// Where a ForkSafeMutex stands among the locks one thread may hold at once.
enum class LockLevel {
    // Guards an engine object (a store, an engine, a cache): its holder may take Leaf locks,
    // never another Object lock.
    Object,
    // Guards a small shared thing (the JSON block pool, a native archive's record count) that
    // code holding an Object lock may reach; its holder takes no other ForkSafeMutex.
    Leaf,
};

// A std::mutex that is taken around fork() (see above). Meets Lockable, so std::lock_guard,
// std::unique_lock and std::condition_variable_any take it. `made_at` names it in the lock-order
// check's message: where it is made, which for a member is its owner's constructor.
class ForkSafeMutex {
  public:
    explicit ForkSafeMutex(LockLevel level = LockLevel::Object,
                           std::source_location made_at = std::source_location::current());
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    LockLevel level() const { return level_; }
    const std::source_location& made_at() const { return made_at_; }
    // For the fork handlers alone: they take every lock, whatever the levels.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

  private:
    const LockLevel level_;
    const std::source_location made_at_;
    std::mutex mutex_;
};

// Where the calling thread enters Python (takes the GIL, or calls Python with it held): in a
// checked build (see above), ends the process when the thread holds a ForkSafeMutex. `entering`
// says what is entered, for the message.
void expect_no_fork_safe_lock(const char* entering);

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
