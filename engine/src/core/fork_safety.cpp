#include "brindlax/fork_safety.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace brindlax {
namespace {

// Every ForkSafeMutex and ResetInForkedChild of the process. Its own lock is held from before
// fork() to after it, so nothing joins or leaves meanwhile.
struct ForkParticipants {
    std::mutex mutex;
    std::vector<ForkSafeMutex*> mutexes;
    std::vector<const ResetInForkedChild*> resets;
};

ForkParticipants& participants() {
    static auto* registry = new ForkParticipants;  // never destroyed: threads may fork at exit
    return *registry;
}
[[maybe_unused]] const bool participants_made = (participants(), true);  // at load: see the header

constexpr LockLevel kLevelsInOrder[] = {LockLevel::Object, LockLevel::Leaf};

// In the order a thread may nest them: a holder of a lock taken here waits at most for a lock of
// a later level, which the forking thread has not taken yet.
void before_fork() {
    ForkParticipants& registry = participants();
    registry.mutex.lock();
    for (const LockLevel level : kLevelsInOrder) {
        for (ForkSafeMutex* mutex : registry.mutexes)
            if (mutex->level() == level) mutex->lock_for_fork();
    }
}

void release_after_fork() {
    ForkParticipants& registry = participants();
    for (ForkSafeMutex* mutex : registry.mutexes) mutex->unlock_after_fork();
    registry.mutex.unlock();
}

void after_fork_in_child() {
    release_after_fork();
    for (const ResetInForkedChild* reset : participants().resets) reset->run();
}

void install_fork_handlers() {
    static std::once_flag installed;
    std::call_once(installed,
                   [] { pthread_atfork(&before_fork, &release_after_fork, &after_fork_in_child); });
}

template <class T>
void join(std::vector<T*>& list, T* participant) {
    install_fork_handlers();
    std::lock_guard lock(participants().mutex);
    list.push_back(participant);
}

template <class T>
void leave(std::vector<T*>& list, T* participant) {
    std::lock_guard lock(participants().mutex);
    list.erase(std::find(list.begin(), list.end(), participant));
}

#if defined(BRINDLAX_CHECK_LOCK_ORDER) || !defined(NDEBUG)
constexpr bool kCheckLockOrder = true;
#else
constexpr bool kCheckLockOrder = false;
#endif

// The lock of each level the thread holds: the order allows no more than one of each.
thread_local const ForkSafeMutex* held_at_level[std::size(kLevelsInOrder)] = {};

const char* level_name(LockLevel level) { return level == LockLevel::Object ? "Object" : "Leaf"; }

std::string describe(const ForkSafeMutex& mutex) {
    const std::source_location& made_at = mutex.made_at();
    return std::string("the ForkSafeMutex (level ") + level_name(mutex.level()) + ") made in " +
           made_at.function_name() + " at " + made_at.file_name() + ":" +
           std::to_string(made_at.line());
}

// Tells of the breach on stderr, and in the file BRINDLAX_LOCK_ORDER_REPORT names if it is set
// (the test suite's terminal, which its captured stderr is not), and ends the process.
[[noreturn]] void end_process_for_broken_order(const std::string& breach) {
    const std::string message = "brindlax: lock order broken: " + breach +
                                ", which can deadlock fork() (fork_safety.hpp)\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    if (const char* report = std::getenv("BRINDLAX_LOCK_ORDER_REPORT")) {
        if (std::FILE* file = std::fopen(report, "a")) {
            std::fputs(message.c_str(), file);
            std::fclose(file);
        }
    }
    std::abort();
}

// A holder of a lock of this level or a later one waits, for this one, with a lock that fork()
// may have taken before it.
void check_order(const ForkSafeMutex& taken) {
    for (std::size_t level = static_cast<std::size_t>(taken.level());
         level < std::size(held_at_level); ++level) {
        if (const ForkSafeMutex* held = held_at_level[level]) {
            end_process_for_broken_order("a thread took " + describe(taken) + " while it held " +
                                         describe(*held));
        }
    }
}

void note_taken(const ForkSafeMutex& mutex) {
    if (kCheckLockOrder) held_at_level[static_cast<std::size_t>(mutex.level())] = &mutex;
}

void note_released(const ForkSafeMutex& mutex) {
    if (kCheckLockOrder) held_at_level[static_cast<std::size_t>(mutex.level())] = nullptr;
}

}  // namespace

ForkSafeMutex::ForkSafeMutex(LockLevel level, std::source_location made_at)
    : level_(level), made_at_(made_at) {
    join(participants().mutexes, this);
}

void ForkSafeMutex::lock() {
    if (kCheckLockOrder) check_order(*this);
    mutex_.lock();
    note_taken(*this);
}

bool ForkSafeMutex::try_lock() {
    if (kCheckLockOrder) check_order(*this);
    if (!mutex_.try_lock()) return false;
    note_taken(*this);
    return true;
}

void ForkSafeMutex::unlock() {
    note_released(*this);
    mutex_.unlock();
}

void expect_no_fork_safe_lock(const char* entering) {
    if (!kCheckLockOrder) return;
    for (const ForkSafeMutex* held : held_at_level) {
        if (!held) continue;
        end_process_for_broken_order(std::string("a thread entered Python (") + entering +
                                     ") while it held " + describe(*held));
    }
}

ForkSafeMutex::~ForkSafeMutex() { leave(participants().mutexes, this); }

ResetInForkedChild::ResetInForkedChild(std::function<void()> reset) : reset_(std::move(reset)) {
    join(participants().resets, static_cast<const ResetInForkedChild*>(this));
}

ResetInForkedChild::~ResetInForkedChild() {
    leave(participants().resets, static_cast<const ResetInForkedChild*>(this));
}

}  // namespace brindlax
