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

// The time `ms` milliseconds from now, or nothing when the steady clock's count would overflow
// before then.
inline std::optional<Deadline> steady_deadline_in(std::uint64_t ms) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t room =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now) / 1000000;
    if (ms > room) return std::nullopt;
    return Deadline(Deadline::duration(now + static_cast<std::int64_t>(ms) * 1000000));
}

// The time `ms` milliseconds from now. Raises ValueError when ms is negative or the time cannot
// be represented.
inline Deadline deadline_after_ms(std::int64_t ms) {
    auto deadline = ms < 0 ? std::nullopt : steady_deadline_in(static_cast<std::uint64_t>(ms));
    if (!deadline) throw py::value_error("timeout_ms must be a representable nonnegative duration");
    return *deadline;
}

// A `timeout_ms` taken as any Python object (RunMetadata): an int, or an instance of an int
// subclass, converted by the interpreter, whose TypeError or OverflowError propagates unchanged;
// ValueError when the steady clock cannot count that far.
inline Deadline deadline_from_timeout_ms(py::handle timeout_ms) {
    const unsigned long long ms = PyLong_AsUnsignedLongLong(timeout_ms.ptr());
    if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw py::error_already_set();
    auto deadline = steady_deadline_in(ms);
    if (!deadline) throw py::value_error("timeout_ms exceeds the remaining steady-clock range");
    return *deadline;
}

// None without a deadline; otherwise the whole milliseconds left, 0 once it has passed.
inline std::optional<std::int64_t> ms_until(const std::optional<Deadline>& deadline) {
    if (!deadline) return std::nullopt;
    const Deadline now = std::chrono::steady_clock::now();
    if (now >= *deadline) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
}

}  // namespace brindlax::pybind
