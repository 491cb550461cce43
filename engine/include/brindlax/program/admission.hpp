#pragma once

// What a catalog admits a bundle under: an admission profile (which registry, source kinds,
// executables and guarantees it accepts) and a policy snapshot (for one owner scope: the profile,
// the budget ceiling of every run, and the capabilities and effects a program may have).
//
// Both are immutable values built once by their builders and identified by the digest of their
// canonical description, which a ProgramVersion names (admission_profile_hash,
// policy_snapshot_hash): a version is admitted under exactly one profile and one policy.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/program/program_enums.hpp"
#include "brindlax/program/registry_snapshot.hpp"
#include "brindlax/program/run_budget.hpp"

namespace brindlax::program {

// How strictly a profile admits: Verify refuses a bundle on the first check that fails.
enum class AdmissionMode : std::int32_t { Verify = 0 };

// Which effects a program may have: Declared, those that its executables declare and the policy
// allows.
enum class EffectMode : std::int32_t { Declared = 0 };

namespace detail {
struct AdmissionProfileState;
struct PolicySnapshotState;
}  // namespace detail

class AdmissionProfile {
  public:
    const std::string& id() const;
    const std::string& semantic_version() const;
    const RegistrySnapshot& registry() const;
    AdmissionMode mode() const;
    std::uint32_t max_program_schema_version() const;
    // The weakest guarantee a bundle may have (Strict is the strongest).
    ExecutionGuarantee minimum_execution_guarantee() const;
    bool allows_source_kind(SourceKind kind) const;
    bool allows_effect_mode(EffectMode mode) const;
    bool allows_executable(const ExecutableIdentity& identity) const;
    // "sha256:<hex>" of the canonical text of describe().
    const std::string& hash() const;
    json describe() const;

  private:
    friend class AdmissionProfileBuilder;
    explicit AdmissionProfile(std::shared_ptr<const detail::AdmissionProfileState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<const detail::AdmissionProfileState> state_;
};

class AdmissionProfileBuilder {
  public:
    AdmissionProfileBuilder();
    AdmissionProfileBuilder(AdmissionProfileBuilder&&) noexcept;
    ~AdmissionProfileBuilder();

    AdmissionProfileBuilder& id(std::string id);
    AdmissionProfileBuilder& semantic_version(std::string version);
    AdmissionProfileBuilder& registry(RegistrySnapshot registry);
    AdmissionProfileBuilder& mode(AdmissionMode mode);
    AdmissionProfileBuilder& max_program_schema_version(std::uint32_t version);
    AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee guarantee);
    AdmissionProfileBuilder& allow_source_kind(SourceKind kind);
    AdmissionProfileBuilder& allow_effect_mode(EffectMode mode);
    AdmissionProfileBuilder& allow_executable(ExecutableIdentity identity);

    // Refuses (std::invalid_argument) a profile without an id, a semantic version or a
    // registry, and an executable that the registry does not hold under that identity.
    AdmissionProfile build() &&;

  private:
    bool allows(const ExecutableIdentity& identity) const;

    std::unique_ptr<detail::AdmissionProfileState> state_;
};

// The most one run may spend, whatever budget it asks for. A limit of 0 sets none.
struct BudgetLimits {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint32_t max_concurrency = 0;
    std::uint64_t max_program_operations = 0;
    std::uint64_t max_core_steps = 0;
    std::uint32_t max_dynamic_compiles = 0;
    std::uint32_t max_child_depth = 0;
    std::uint64_t max_total_children = 0;

    // The same limits as a run's budget.
    RunBudget as_run_budget() const {
        return {wall_time_ms,         model_tokens,           monetary_microunits,
                max_concurrency,      max_program_operations, max_core_steps,
                max_dynamic_compiles, max_child_depth,        max_total_children};
    }

    bool operator==(const BudgetLimits&) const = default;
};

class PolicySnapshot {
  public:
    const std::string& id() const;
    const std::string& semantic_version() const;
    const std::string& owner_scope() const;
    const AdmissionProfile& admission_profile() const;
    const BudgetLimits& budget_ceiling() const;
    ExecutionGuarantee minimum_execution_guarantee() const;
    // Sorted by byte, without repetitions.
    const std::vector<std::string>& allowed_capabilities() const;
    const std::vector<std::string>& allowed_effects() const;
    bool allows_capability(const std::string& capability) const;
    bool allows_effect(const std::string& effect) const;
    // "sha256:<hex>" of the canonical text of describe().
    const std::string& hash() const;
    json describe() const;

  private:
    friend class PolicySnapshotBuilder;
    explicit PolicySnapshot(std::shared_ptr<const detail::PolicySnapshotState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<const detail::PolicySnapshotState> state_;
};

class PolicySnapshotBuilder {
  public:
    PolicySnapshotBuilder();
    PolicySnapshotBuilder(PolicySnapshotBuilder&&) noexcept;
    ~PolicySnapshotBuilder();

    PolicySnapshotBuilder& id(std::string id);
    PolicySnapshotBuilder& semantic_version(std::string version);
    PolicySnapshotBuilder& owner_scope(std::string scope);
    PolicySnapshotBuilder& admission_profile(AdmissionProfile profile);
    PolicySnapshotBuilder& budget_ceiling(BudgetLimits ceiling);
    PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee guarantee);
    PolicySnapshotBuilder& allow_capability(std::string capability);
    PolicySnapshotBuilder& allow_effect(std::string effect);

    // Refuses (std::invalid_argument) a policy without an id, a semantic version, an owner scope
    // or an admission profile.
    PolicySnapshot build() &&;

  private:
    std::unique_ptr<detail::PolicySnapshotState> state_;
};

// One admission: for which owner scope, under which profile and policy. denied_capabilities
// narrows the policy for this admission alone: a bundle that requires one of them is refused.
struct ProgramAdmission {
    std::string owner_scope;
    AdmissionProfile profile;
    PolicySnapshot policy;
    std::vector<std::string> denied_capabilities;
};

}  // namespace brindlax::program
