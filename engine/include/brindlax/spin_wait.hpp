#pragma once

// Waiting a little before sleeping, for waits that are usually short. A thread put to sleep on
// an idle core takes tens of microseconds to wake up, longer than many hand-offs between two
// threads last; on a busy machine the cores are awake and sleeping costs little. Spinning
// yields the processor now and then, so that on a machine with fewer cores than busy threads
// the thread being waited for gets to run.

#include <chrono>
#include <thread>

namespace brindlax {

inline void relax_processor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Calls `ready` until it returns true (then true) or `limit` has passed (then false).
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
    constexpr unsigned kChecksBetweenYields = 32;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned checks = 1;; ++checks) {
        if (ready()) return true;
        if (checks % kChecksBetweenYields != 0) {
            relax_processor();
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

}  // namespace brindlax
