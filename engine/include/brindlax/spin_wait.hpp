#pragma once

// Waiting a little before sleeping, for waits that are usually short. A thread put to sleep on
// an idle core takes tens of microseconds to wake up, longer than many hand-offs between two
// threads last.
//
// Spinning pays only while the thread being waited for has a core of its own. Where threads
// queue for cores, a spinning thread takes the turn of the one it waits for, and a thread that
// spins is not woken (ahead of the others) when its work comes: it waits for its next turn. So
// nothing spins in a process that may run on one core only, and a spin that finds it was
// descheduled (a gap between two of its looks at the clock) gives up; when that happens twice in
// a short time, all spinning in the process stops for a while.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brindlax {

inline void relax_processor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

namespace detail {

inline bool may_run_on_several_cores() noexcept {
    static const bool several = [] {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
    }();
    return several;
}

// In steady-clock nanoseconds: when a spin last found it was descheduled, and until when
// nothing spins since the cores were found taken.
inline std::atomic<std::int64_t> last_descheduled{0};
inline std::atomic<std::int64_t> spinning_paused_until{0};

inline std::int64_t steady_nanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace detail

// Calls `ready` until it returns true (then true), or until `limit` has passed or spinning does
// not pay (then false, after one call).
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
    constexpr unsigned kChecksBetweenClockReads = 32;
    // Far longer than kChecksBetweenClockReads checks take on a core of one's own.
    constexpr std::int64_t kDescheduled = 50'000;
    constexpr std::int64_t kPause = 10'000'000;  // how long spinning stops once it did not pay
    if (ready()) return true;
    std::int64_t now = detail::steady_nanoseconds();
    if (!detail::may_run_on_several_cores() ||
        now < detail::spinning_paused_until.load(std::memory_order_relaxed)) {
        return false;
    }
    const std::int64_t until = now + limit.count();
    for (unsigned checks = 1;; ++checks) {
        if (ready()) return true;
        relax_processor();
        if (checks % kChecksBetweenClockReads != 0) continue;
        const std::int64_t before = now;
        now = detail::steady_nanoseconds();
        if (now - before > kDescheduled) {
            const std::int64_t previous = detail::last_descheduled.exchange(now);
            if (now - previous < kPause) {
                detail::spinning_paused_until.store(now + kPause, std::memory_order_relaxed);
            }
            return false;
        }
        if (now >= until) return false;
    }
}

}  // namespace brindlax
