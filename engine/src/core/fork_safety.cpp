#include "brindlax/fork_safety.hpp"

#include <pthread.h>

#include <algorithm>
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

void before_fork() {
    ForkParticipants& registry = participants();
    registry.mutex.lock();
    for (ForkSafeMutex* mutex : registry.mutexes) mutex->lock();
}

void release_after_fork() {
    ForkParticipants& registry = participants();
    for (auto mutex = registry.mutexes.rbegin(); mutex != registry.mutexes.rend(); ++mutex)
        (*mutex)->unlock();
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

}  // namespace

ForkSafeMutex::ForkSafeMutex() { join(participants().mutexes, this); }

ForkSafeMutex::~ForkSafeMutex() { leave(participants().mutexes, this); }

ResetInForkedChild::ResetInForkedChild(std::function<void()> reset) : reset_(std::move(reset)) {
    join(participants().resets, static_cast<const ResetInForkedChild*>(this));
}

ResetInForkedChild::~ResetInForkedChild() {
    leave(participants().resets, static_cast<const ResetInForkedChild*>(this));
}

}  // namespace brindlax
