#pragma once

// How a program run ended: its status, output, usage and remaining budget, the core checkpoint
// it left, and, when it stopped early, an interrupt (with the input or effect it waits for) or a
// failure (with the provider outcome and cause behind it).
//
// ProgramResult's id is the digest of its canonical text without the id. A failure's provider
// outcome and cause are live objects with no canonical text: they are not part of the text, so
// a parsed result has neither.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/program/program_enums.hpp"
#include "brindlax/program/run_budget.hpp"
#include "brindlax/usage_accumulator.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::program {

// The core graph checkpoint a run stands at.
struct CoreCheckpointIdentity {
    std::string core_name;
    std::string core_generation_id;
    std::string core_thread_id;
    std::string checkpoint_id;
    std::uint32_t checkpoint_schema_version = 0;

    bool operator==(const CoreCheckpointIdentity&) const = default;
};

struct ProgramFailure {
    std::string code;
    std::string message;
    std::string operation_id;
    std::string core_node;
    std::uint32_t attempts = 0;
    json witness;
    qarn::SharedOutcome provider_outcome;  // may be null
    std::exception_ptr provider_cause;     // may be null

    // Equal when every field but the provider outcome and cause is.
    bool operator==(const ProgramFailure& other) const;
};

struct ProgramPendingInputData {
    std::string operation_id;
    std::string call_id;
    ProgramPendingInputKind kind = ProgramPendingInputKind::Input;
    ProgramPendingState state = ProgramPendingState::Awaiting;
    json payload;
    json result_schema;
    std::optional<std::uint64_t> expires_at_unix_ms;
};

// An input the run waits for.
class ProgramPendingInput {
  public:
    explicit ProgramPendingInput(ProgramPendingInputData data);

    const std::string& operation_id() const { return data_->operation_id; }
    const std::string& call_id() const { return data_->call_id; }
    ProgramPendingInputKind kind() const { return data_->kind; }
    ProgramPendingState state() const { return data_->state; }
    const json& payload() const { return data_->payload; }
    const json& result_schema() const { return data_->result_schema; }
    std::optional<std::uint64_t> expires_at_unix_ms() const { return data_->expires_at_unix_ms; }
    const ProgramPendingInputData& data() const { return *data_; }
    std::string serialize_canonical() const;

  private:
    std::shared_ptr<const ProgramPendingInputData> data_;
};

struct ProgramPendingEffectData {
    std::string operation_id;
    std::string call_id;
    std::string effect_id;
    ProgramPendingState state = ProgramPendingState::Awaiting;
    json payload;
    json result_schema;
    std::optional<std::uint64_t> expires_at_unix_ms;
};

// An effect the run started and waits to hear the end of.
class ProgramPendingEffect {
  public:
    explicit ProgramPendingEffect(ProgramPendingEffectData data);

    const std::string& operation_id() const { return data_->operation_id; }
    const std::string& call_id() const { return data_->call_id; }
    const std::string& effect_id() const { return data_->effect_id; }
    ProgramPendingState state() const { return data_->state; }
    const json& payload() const { return data_->payload; }
    const json& result_schema() const { return data_->result_schema; }
    std::optional<std::uint64_t> expires_at_unix_ms() const { return data_->expires_at_unix_ms; }
    const ProgramPendingEffectData& data() const { return *data_; }
    std::string serialize_canonical() const;

  private:
    std::shared_ptr<const ProgramPendingEffectData> data_;
};

struct ProgramInterrupt {
    std::string core_node;
    json value;
    std::optional<ProgramPendingInput> pending_input;
    std::optional<ProgramPendingEffect> pending_effect;
};

struct ProgramResultData {
    ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
    std::string run_id;
    std::string program_version_id;
    std::string bundle_id;
    std::string operation_id;
    std::uint64_t attempt = 0;
    std::optional<CoreCheckpointIdentity> checkpoint;
    std::optional<ProgramInterrupt> interrupt;
    std::optional<UsageAccumulator::AuthoritySnapshot> provider_budget_authority;
    json output;
    ProgramUsage usage;
    RunBudget remaining_budget;
    std::vector<std::string> execution_trace;
    std::optional<ProgramFailure> failure;
};

class ProgramResult {
  public:
    // Seals the data. Refuses (std::invalid_argument) values that have no canonical text.
    static ProgramResult create(ProgramResultData data);
    // Refuses (std::invalid_argument) anything but the canonical text of a result whose id
    // matches.
    static ProgramResult parse(std::string_view text);

    const std::string& id() const;
    ProgramTerminalStatus status() const;
    const std::string& run_id() const;
    const std::string& program_version_id() const;
    const std::string& bundle_id() const;
    const std::string& operation_id() const;
    std::uint64_t attempt() const;
    std::optional<CoreCheckpointIdentity> checkpoint() const;
    std::optional<ProgramInterrupt> interrupt() const;
    // Held inside the result: the reference lives as long as any copy of the result.
    const std::optional<UsageAccumulator::AuthoritySnapshot>& provider_budget_authority() const;
    const json& output() const;
    ProgramUsage usage() const;
    RunBudget remaining_budget() const;
    std::vector<std::string> execution_trace() const;
    std::optional<ProgramFailure> failure() const;
    const ProgramResultData& data() const;
    std::string serialize_canonical() const;

  private:
    struct State;
    explicit ProgramResult(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace brindlax::program
