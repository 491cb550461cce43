#include "brindlax/fork_safety.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

#ifndef NDEBUG
// How many locks of each level the thread holds.
thread_local int held_at_level[std::size(kLevelsInOrder)] = {};
#endif

}  // namespace

ForkSafeMutex::ForkSafeMutex(LockLevel level) : level_(level) {
    join(participants().mutexes, this);
}

#ifndef NDEBUG
void ForkSafeMutex::check_level() const {
    for (std::size_t level = static_cast<std::size_t>(level_); level < std::size(held_at_level);
         ++level) {
        if (held_at_level[level] > 0) {
            std::fputs(
                "brindlax: a ForkSafeMutex was taken while one of its level or a later one "
                "was held, which can deadlock fork()\n",
                stderr);
            std::abort();
        }
    }
}

void ForkSafeMutex::note_held(int change) const {
    held_at_level[static_cast<std::size_t>(level_)] += change;
}
#endif

ForkSafeMutex::~ForkSafeMutex() { leave(participants().mutexes, this); }

ResetInForkedChild::ResetInForkedChild(std::function<void()> reset) : reset_(std::move(reset)) {
    join(participants().resets, static_cast<const ResetInForkedChild*>(this));
}

ResetInForkedChild::~ResetInForkedChild() {
    leave(participants().resets, static_cast<const ResetInForkedChild*>(this));
}

}  // namespace brindlax
