// The lock rules of fork_safety.hpp, as the checked builds (the test build among them) enforce
// them: a breach ends the process with a message that names both locks.

#include "brindlax/fork_safety.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace brindlax {
namespace {

#if defined(BRINDLAX_CHECK_LOCK_ORDER) || !defined(NDEBUG)
// Checked when the lock-order macro is defined or assertions are on, which is when the breaches
// below end the process.
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

class ForkSafetyRules : public ::testing::Test {
  protected:
    void SetUp() override {
        // In an unchecked build no breach ends the process, so the death tests would fail and are
        // skipped instead.
        if (!kChecked) GTEST_SKIP() << "built without the lock-order check";
        // The threadsafe style runs each death statement in a freshly started copy of the test
        // binary rather than in a plain fork of this process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// Store's mutex takes the default level, which the messages name Object; Pool's is Leaf, and the
// messages also name the constructor each mutex was made in.
struct Store {
    ForkSafeMutex mutex;
};

struct Pool {
    ForkSafeMutex mutex{LockLevel::Leaf};
};

// Holding an Object lock while taking a Leaf lock is allowed, so this test passes by not dying.
TEST_F(ForkSafetyRules, AnObjectLockTakesALeafLock) {
    Store store;
    Pool pool;
    std::lock_guard outer(store.mutex);
    std::lock_guard inner(pool.mutex);
}

TEST_F(ForkSafetyRules, TwoObjectLocksAtOnceEndTheProcessNamingBoth) {
    Store first;
    Store second;
    EXPECT_DEATH(
        {
            std::lock_guard outer(first.mutex);
            std::lock_guard inner(second.mutex);
        },
        "lock order broken: a thread took the ForkSafeMutex \\(level Object\\) made in "
        ".*Store::Store.* while it held the ForkSafeMutex \\(level Object\\) made in "
        ".*Store::Store.*, which can deadlock fork\\(\\)");
}

// The reverse order dies: a thread holding a Leaf lock may take no other lock.
TEST_F(ForkSafetyRules, ALeafLockHolderTakesNoOtherLock) {
    Store store;
    Pool pool;
    EXPECT_DEATH(
        {
            std::lock_guard outer(pool.mutex);
            std::lock_guard inner(store.mutex);
        },
        "took the ForkSafeMutex \\(level Object\\) .* while it held the ForkSafeMutex \\(level "
        "Leaf\\) made in .*Pool::Pool");
}

TEST_F(ForkSafetyRules, EnteringPythonWithALockHeldEndsTheProcessNamingIt) {
    Pool pool;
    // Passes with no lock held; the same call dies while Pool's lock is held.
    expect_no_fork_safe_lock("a test entry");  // nothing held
    EXPECT_DEATH(
        {
            std::lock_guard held(pool.mutex);
            expect_no_fork_safe_lock("a test entry");
        },
        "a thread entered Python \\(a test entry\\) while it held the ForkSafeMutex \\(level "
        "Leaf\\) made in .*Pool::Pool");
}

TEST_F(ForkSafetyRules, ALockReleasedIsNoLongerHeld) {
    Store first;
    Store second;
    { std::lock_guard taken(first.mutex); }
    // A lock_guard ended by its scope and an explicit unlock both clear the held record, so the
    // final check passes.
    std::unique_lock later(second.mutex);
    later.unlock();
    expect_no_fork_safe_lock("a test entry");
}

}  // namespace
}  // namespace brindlax
