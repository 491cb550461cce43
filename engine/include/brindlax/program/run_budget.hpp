#pragma once

// What a program run may spend and what it spent.

#include <cstdint>

namespace brindlax::program {

// The limits of one run. A limit of 0 sets no limit of the budget's own: the host's ceiling and
// the compiler's settings still apply.
struct RunBudget {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint32_t max_concurrency = 0;
    std::uint64_t max_program_operations = 0;
    std::uint64_t max_core_steps = 0;
    std::uint64_t max_dynamic_compiles = 0;
    std::uint32_t max_child_depth = 0;
    std::uint64_t max_total_children = 0;

    bool operator==(const RunBudget&) const = default;
};

// What one run spent.
struct ProgramUsage {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint64_t program_operations = 0;
    std::uint64_t core_steps = 0;
    std::uint32_t peak_concurrency = 0;

    bool operator==(const ProgramUsage&) const = default;
};

}  // namespace brindlax::program
