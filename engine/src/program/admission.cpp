/*
 * Turns builder calls into immutable admission profiles and policy snapshots, each identified by a
 * hash of its own JSON description. Each builder fills a heap-held state struct, and `build()` on
 * an rvalue builder checks the required fields, computes the hash with `canonical_digest` and
 * hands the state over as a `shared_ptr<const>`, so built objects share it read-only. A policy
 * snapshot holds a built profile and records only that profile's hash. On a profile builder,
 * `registry` must be called before any `allow_executable`, because each executable is checked
 * against that registry.
 */
#include "brindlax/program/admission.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace detail {

// State filled by `AdmissionProfileBuilder` and read by `AdmissionProfile`; after `build()` it is
// held only through a const pointer and no longer changes.
struct AdmissionProfileState {
    std::string id;
    std::string semantic_version;
    std::optional<RegistrySnapshot> registry;
    AdmissionMode mode = AdmissionMode::Verify;
    std::uint32_t max_program_schema_version = 0;
    ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
    std::set<SourceKind> source_kinds;
    std::set<EffectMode> effect_modes;
    std::vector<ExecutableIdentity> executables;
    // Empty until `build()`; it is not part of the description it is computed from.
    std::string hash;
};

// Capabilities and effects are kept twice: the sets answer `allows_*` lookups, and the vectors,
// filled only in `build()`, give the sorted, duplicate-free lists that are exposed and hashed.
struct PolicySnapshotState {
    std::string id;
    std::string semantic_version;
    std::string owner_scope;
    std::optional<AdmissionProfile> admission_profile;
    BudgetLimits budget_ceiling;
    ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
    std::set<std::string> capabilities;
    std::set<std::string> effects;
    std::vector<std::string> capability_list;
    std::vector<std::string> effect_list;
    std::string hash;
};

}  // namespace detail

namespace {

// Only an empty string fails, e.g. `require_set("", "PolicySnapshot id")` throws
// `invalid_argument` "PolicySnapshot id must be set"; whitespace passes.
void require_set(const std::string& value, const char* what) {
    if (value.empty()) throw std::invalid_argument(std::string(what) + " must be set");
}

// Produces both the record that `build()` hashes and what `describe()` returns, so any field added
// here changes every profile hash. It dereferences `registry` unchecked and relies on `build()`
// having already refused a missing one.
json profile_description(const detail::AdmissionProfileState& state) {
    json kinds = json::array();
    // `std::set` iterates in enum order, so the same kinds give the same array whatever order they
    // were allowed in.
    for (const auto kind : state.source_kinds) kinds.push_back(detail::to_text(kind));
    json executables = json::array();
    // Executables keep insertion order, so allowing A then B gives a different hash from B then A.
    for (const auto& identity : state.executables)
        executables.push_back(detail::identity_to_json(identity));
    json description = detail::record_header("brindlax.program.admission_profile");
    description["id"] = state.id;
    description["semantic_version"] = state.semantic_version;
    description["registry_fingerprint"] = state.registry->fingerprint();
    description["mode"] = "verify";
    description["max_program_schema_version"] = state.max_program_schema_version;
    description["minimum_execution_guarantee"] = detail::to_text(state.minimum_execution_guarantee);
    description["source_kinds"] = std::move(kinds);
    description["effect_modes"] = state.effect_modes.empty() ? json::array() : json{"declared"};
    description["executables"] = std::move(executables);
    return description;
}

// The policy's hashed and described record; it reads the vectors, which are empty until `build()`
// fills them.
json policy_description(const detail::PolicySnapshotState& state) {
    json description = detail::record_header("brindlax.program.policy_snapshot");
    description["id"] = state.id;
    description["semantic_version"] = state.semantic_version;
    description["owner_scope"] = state.owner_scope;
    // Only the profile's hash is embedded, so a change to the profile changes this hash without
    // copying the profile's fields.
    description["admission_profile_hash"] = state.admission_profile->hash();
    description["budget_ceiling"] = detail::budget_to_json(state.budget_ceiling.as_run_budget());
    description["minimum_execution_guarantee"] = detail::to_text(state.minimum_execution_guarantee);
    description["capabilities"] = state.capability_list;
    description["effects"] = state.effect_list;
    return description;
}

}  // namespace

const std::string& AdmissionProfile::id() const { return state_->id; }
const std::string& AdmissionProfile::semantic_version() const { return state_->semantic_version; }
const RegistrySnapshot& AdmissionProfile::registry() const { return *state_->registry; }
AdmissionMode AdmissionProfile::mode() const { return state_->mode; }
std::uint32_t AdmissionProfile::max_program_schema_version() const {
    return state_->max_program_schema_version;
}
ExecutionGuarantee AdmissionProfile::minimum_execution_guarantee() const {
    return state_->minimum_execution_guarantee;
}
bool AdmissionProfile::allows_source_kind(SourceKind kind) const {
    return state_->source_kinds.contains(kind);
}
bool AdmissionProfile::allows_effect_mode(EffectMode mode) const {
    return state_->effect_modes.contains(mode);
}
// Linear search over the allowed identities; an identity matches only if it equals a stored one
// under `ExecutableIdentity`'s `operator==`.
bool AdmissionProfile::allows_executable(const ExecutableIdentity& identity) const {
    const auto& allowed = state_->executables;
    return std::find(allowed.begin(), allowed.end(), identity) != allowed.end();
}
const std::string& AdmissionProfile::hash() const { return state_->hash; }
json AdmissionProfile::describe() const { return profile_description(*state_); }

// A builder is used once: `build()` moves `state_` out, leaving it null, so any setter or second
// `build()` afterwards dereferences null.
AdmissionProfileBuilder::AdmissionProfileBuilder()
    : state_(std::make_unique<detail::AdmissionProfileState>()) {}
AdmissionProfileBuilder::AdmissionProfileBuilder(AdmissionProfileBuilder&&) noexcept = default;
AdmissionProfileBuilder::~AdmissionProfileBuilder() = default;

AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string id) {
    state_->id = std::move(id);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string version) {
    state_->semantic_version = std::move(version);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(RegistrySnapshot registry) {
    state_->registry = std::move(registry);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode mode) {
    state_->mode = mode;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(
    std::uint32_t version) {
    state_->max_program_schema_version = version;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(
    ExecutionGuarantee guarantee) {
    state_->minimum_execution_guarantee = guarantee;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind kind) {
    state_->source_kinds.insert(kind);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode mode) {
    state_->effect_modes.insert(mode);
    return *this;
}
// Needs `registry` set first. The identity must equal the registry's entry for its kind and name,
// e.g. a registry holding name "x" at version 1.0 makes an "x" 2.0 identity throw
// `invalid_argument`.
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity identity) {
    if (!state_->registry || !state_->registry->find(identity.kind, identity.name) ||
        state_->registry->find(identity.kind, identity.name)->identity() != identity) {
        throw std::invalid_argument("AdmissionProfile: executable '" + identity.name + "' " +
                                    identity.semantic_version +
                                    " is not in the profile's registry under that identity");
    }
    // A repeated identity is ignored, so the first call fixes its position in the hashed list.
    if (!allows(identity)) state_->executables.push_back(std::move(identity));
    return *this;
}

// Same search as `AdmissionProfile::allows_executable`, run over the builder's state before it is
// built.
bool AdmissionProfileBuilder::allows(const ExecutableIdentity& identity) const {
    const auto& allowed = state_->executables;
    return std::find(allowed.begin(), allowed.end(), identity) != allowed.end();
}

// Checks `id`, `semantic_version` and `registry` in that order and throws on the first missing
// one; mode, schema version and the allow lists may stay at their defaults or empty.
AdmissionProfile AdmissionProfileBuilder::build() && {
    require_set(state_->id, "AdmissionProfile id");
    require_set(state_->semantic_version, "AdmissionProfile semantic_version");
    if (!state_->registry) throw std::invalid_argument("AdmissionProfile registry must be set");
    // Hashing happens before the state becomes const, the one point where `hash` can still be
    // written.
    state_->hash = canonical_digest(profile_description(*state_));
    return AdmissionProfile(
        std::shared_ptr<const detail::AdmissionProfileState>(std::move(state_)));
}

const std::string& PolicySnapshot::id() const { return state_->id; }
const std::string& PolicySnapshot::semantic_version() const { return state_->semantic_version; }
const std::string& PolicySnapshot::owner_scope() const { return state_->owner_scope; }
const AdmissionProfile& PolicySnapshot::admission_profile() const {
    return *state_->admission_profile;
}
const BudgetLimits& PolicySnapshot::budget_ceiling() const { return state_->budget_ceiling; }
ExecutionGuarantee PolicySnapshot::minimum_execution_guarantee() const {
    return state_->minimum_execution_guarantee;
}
const std::vector<std::string>& PolicySnapshot::allowed_capabilities() const {
    return state_->capability_list;
}
const std::vector<std::string>& PolicySnapshot::allowed_effects() const {
    return state_->effect_list;
}
bool PolicySnapshot::allows_capability(const std::string& capability) const {
    return state_->capabilities.contains(capability);
}
bool PolicySnapshot::allows_effect(const std::string& effect) const {
    return state_->effects.contains(effect);
}
const std::string& PolicySnapshot::hash() const { return state_->hash; }
json PolicySnapshot::describe() const { return policy_description(*state_); }

PolicySnapshotBuilder::PolicySnapshotBuilder()
    : state_(std::make_unique<detail::PolicySnapshotState>()) {}
PolicySnapshotBuilder::PolicySnapshotBuilder(PolicySnapshotBuilder&&) noexcept = default;
PolicySnapshotBuilder::~PolicySnapshotBuilder() = default;

PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string id) {
    state_->id = std::move(id);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string version) {
    state_->semantic_version = std::move(version);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string scope) {
    state_->owner_scope = std::move(scope);
    return *this;
}
// Takes an already built profile, so the profile's checks and hash are settled before the policy
// is built.
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(AdmissionProfile profile) {
    state_->admission_profile = std::move(profile);
    return *this;
}
// When not called, the ceiling stays at a default-constructed `BudgetLimits`.
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(BudgetLimits ceiling) {
    state_->budget_ceiling = ceiling;
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(
    ExecutionGuarantee guarantee) {
    state_->minimum_execution_guarantee = guarantee;
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string capability) {
    state_->capabilities.insert(std::move(capability));
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string effect) {
    state_->effects.insert(std::move(effect));
    return *this;
}

// Checks `id`, `semantic_version`, `owner_scope` and `admission_profile` in that order and throws
// on the first missing one; capabilities and effects may be empty.
PolicySnapshot PolicySnapshotBuilder::build() && {
    require_set(state_->id, "PolicySnapshot id");
    require_set(state_->semantic_version, "PolicySnapshot semantic_version");
    require_set(state_->owner_scope, "PolicySnapshot owner_scope");
    if (!state_->admission_profile) {
        throw std::invalid_argument("PolicySnapshot admission_profile must be set");
    }
    state_->capability_list.assign(state_->capabilities.begin(), state_->capabilities.end());
    state_->effect_list.assign(state_->effects.begin(), state_->effects.end());
    state_->hash = canonical_digest(policy_description(*state_));
    return PolicySnapshot(std::shared_ptr<const detail::PolicySnapshotState>(std::move(state_)));
}

}  // namespace brindlax::program
