#pragma once

// The enumerations of the program records. Their canonical texts (docs/programs.md) are the
// snake_case of the member names: ExecutionGuarantee::Strict is "strict".

#include <cstdint>

namespace brindlax::program {

// How a program source was written.
enum class SourceKind : std::int32_t { CanonicalJson = 0, CppBuilder = 1, JavaScript = 2 };

// How much a run can promise about what an executable did, strongest first: Strict executables
// are deterministic and free of effects, Recorded ones have effects whose results are recorded
// and replayed on resume, Unmanaged ones promise nothing.
enum class ExecutionGuarantee : std::uint8_t { Strict = 0, Recorded = 1, Unmanaged = 2 };

// The kinds of executable a registry snapshot holds.
enum class ExecutableKind : std::uint8_t { Node = 0, Reducer = 1, Condition = 2 };

// How a program run ended.
enum class ProgramTerminalStatus : std::int32_t {
    Completed = 0,
    Interrupted = 1,
    Cancelled = 2,
    BudgetExhausted = 3,
    TimedOut = 4,
    Failed = 5,
    AmbiguousEffect = 6,
    CheckpointIncompatible = 7,
};

// What an interrupted run waits for: an answer from a person, or the result of a capability
// that the caller performs.
enum class ProgramPendingInputKind : std::int32_t { Input = 0, CapabilityResult = 1 };

// Where a pending input or effect stands.
enum class ProgramPendingState : std::int32_t {
    Awaiting = 0,
    Consumed = 1,
    Expired = 2,
    Cancelled = 3,
    Ambiguous = 4,
};

// What an activation or a rollback did.
enum class ProgramActivationResult : std::int32_t {
    Activated = 0,
    AlreadyPresent = 1,
    Conflict = 2
};

}  // namespace brindlax::program
