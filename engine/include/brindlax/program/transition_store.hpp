#pragma once

// The life of program runs, as a runtime records it: each attempt of a run starts (the run
// started, or resumed) and ends with a result. A runtime resumes a run from what its store
// holds: the run's last result, its limits and its version. Every operation is safe from
// several threads at once.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/program/program_result.hpp"
#include "brindlax/program/run_budget.hpp"

namespace brindlax::program {

enum class ProgramTransitionKind : std::int32_t { Started = 0, Resumed = 1, Ended = 2 };

struct ProgramTransition {
    ProgramTransitionKind kind = ProgramTransitionKind::Started;
    std::string owner_scope;
    std::string run_id;
    std::string program_version_id;
    std::uint64_t attempt = 0;
    std::string operation_id;
    std::string trace_id;
    std::string caller;         // who started the run; may be empty
    std::string parent_run_id;  // the run that started this one; may be empty
    RunBudget limits;           // what the run may spend in all its attempts (0: no limit)
    std::uint64_t at_unix_ms = 0;
    std::optional<ProgramResult> result;  // the attempt's result, for Ended
};

class ProgramTransitionStore {
  public:
    virtual ~ProgramTransitionStore() = default;
    virtual void append(const ProgramTransition& transition) = 0;
    // The run's transitions, oldest first; empty for a run the scope does not have.
    virtual std::vector<ProgramTransition> history(std::string_view owner_scope,
                                                   std::string_view run_id) const = 0;
    virtual std::optional<ProgramTransition> latest(std::string_view owner_scope,
                                                    std::string_view run_id) const = 0;
    // Drops the run's transitions: the runtime forgets runs that can no longer be resumed.
    virtual void forget(std::string_view owner_scope, std::string_view run_id) = 0;
};

// A store that lives in the process: nothing survives it.
class InMemoryProgramTransitionStore final : public ProgramTransitionStore {
  public:
    void append(const ProgramTransition& transition) override;
    std::vector<ProgramTransition> history(std::string_view owner_scope,
                                           std::string_view run_id) const override;
    std::optional<ProgramTransition> latest(std::string_view owner_scope,
                                            std::string_view run_id) const override;
    void forget(std::string_view owner_scope, std::string_view run_id) override;

  private:
    using Key = std::pair<std::string, std::string>;  // owner scope, run id

    mutable std::mutex mutex_;  // guards runs_
    std::map<Key, std::vector<ProgramTransition>> runs_;
};

}  // namespace brindlax::program
