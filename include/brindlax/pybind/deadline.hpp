#pragma once

// Deadlines that Python sets as `timeout_ms`: stored as an absolute steady-clock time at the
// moment of assignment, and read back as the whole milliseconds left.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <type_traits>

namespace brindlax::pybind {

namespace py = pybind11;

using Deadline = std::chrono::steady_clock::time_point;
static_assert(std::is_same_v<Deadline::period, std::nano>, "steady_clock must count nanoseconds");

// The time `ms` milliseconds from now. Raises ValueError when ms is negative or the time cannot
// be represented.
inline Deadline deadline_after_ms(std::int64_t ms) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now) / 1000000;
    if (static_cast<std::uint64_t>(ms) > limit) {
        throw py::value_error("timeout_ms must be a representable nonnegative duration");
    }
    return Deadline(Deadline::duration(now + ms * 1000000));
}

// None without a deadline; otherwise the whole milliseconds left, 0 once it has passed.
inline std::optional<std::int64_t> ms_until(const std::optional<Deadline>& deadline) {
    if (!deadline) return std::nullopt;
    const Deadline now = std::chrono::steady_clock::now();
    if (now >= *deadline) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
}

}  // namespace brindlax::pybind
