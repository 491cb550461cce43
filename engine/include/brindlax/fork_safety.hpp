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
// holder that waits for a lock the forking thread has taken. Debug builds check the levels.
//
// A process-wide object that holds a ForkSafeMutex or ResetInForkedChild is made at load, before
// any thread runs, not on first use: its maker waits for a forking thread, so a fork would find it
// half made, and the child would wait for it for good.

#include <functional>
#include <mutex>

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
// std::unique_lock and std::condition_variable_any take it.
class ForkSafeMutex {
  public:
    explicit ForkSafeMutex(LockLevel level = LockLevel::Object);
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() {
        check_level();
        mutex_.lock();
        note_held(1);
    }
    bool try_lock() {
        check_level();
        if (!mutex_.try_lock()) return false;
        note_held(1);
        return true;
    }
    void unlock() {
        note_held(-1);
        mutex_.unlock();
    }

    LockLevel level() const { return level_; }
    // For the fork handlers alone: they take every lock, whatever the levels.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

  private:
#ifdef NDEBUG
    void check_level() const {}
    void note_held(int) const {}
#else
    // Aborts when the calling thread holds a lock of this level or a later one.
    void check_level() const;
    void note_held(int change) const;
#endif

    const LockLevel level_;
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
