/*
 * Admits program bundles into a catalog and moves each owner scope's active version. admit runs
 * its checks in order: the admission against the catalog config, a reread of the bundle from its
 * canonical text, origin, what profile and policy allow, compilation of each core, and agreement
 * of the bundle's own account with its cores. Only after all of them does it write bundle, policy
 * and version to the store. The shared generation cache lets a core already verified under the
 * same registry and compiler skip compilation. activate and rollback both go through
 * move_activation, which appends a numbered activation guarded by the caller's expected
 * generation.
 */
#include "brindlax/program/program_catalog.hpp"

#include <algorithm>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "brindlax/graph/graph_compiler.hpp"
#include "core_registry.hpp"
#include "program_assembly.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

// Every admission failure is an invalid_argument prefixed "ProgramCatalog.admit: "; noreturn lets
// reread's catch branch end without a return.
[[noreturn]] void refuse(const std::string& problem) {
    throw std::invalid_argument("ProgramCatalog.admit: " + problem);
}

void check(bool holds, const std::string& problem) {
    if (!holds) refuse(problem);
}

// Wraps text in single quotes for messages: abc becomes 'abc'.
std::string in_quotes(std::string_view text) { return std::string("'").append(text).append("'"); }

// Reads the bundle back from its canonical text: the parse checks its id and every definition
// hash again, so a bundle object can be trusted no more than its text.
ProgramBundle reread(const ProgramBundle& bundle) {
    // Only invalid_argument from parse is turned into a refusal with parse's message appended;
    // other exception types pass through unchanged.
    try {
        return ProgramBundle::parse(bundle.serialize_canonical());
    } catch (const std::invalid_argument& error) {
        refuse(std::string("the bundle does not read back from its canonical text: ") +
               error.what());
    }
}

// The identity check of admission: the bundle was compiled against this catalog's registry, by
// this catalog's compiler, in the sandbox and with the sealing it expects.
void check_origin(const ProgramBundleData& data, const CatalogConfig& config) {
    check(data.registry_fingerprint == config.registry.fingerprint(),
          "the bundle was compiled against registry " + in_quotes(data.registry_fingerprint) +
              ", not this catalog's " + in_quotes(config.registry.fingerprint()));
    check(data.compiler_build_id == config.compiler_build_id,
          "the bundle was compiled by " + in_quotes(data.compiler_build_id) + ", not by " +
              in_quotes(config.compiler_build_id));
    check(data.config_version == config.config_version,
          "the bundle was compiled in sandbox configuration " + in_quotes(data.config_version) +
              ", not " + in_quotes(config.config_version));
    // The expected digest is recomputed from the catalog's config_version; since the check above
    // already required the bundle's version to match, this ties the bundle's digest to that same
    // configuration.
    check(
        data.runtime_config_digest == sha256_digest(sandbox_runtime_config(config.config_version)),
        "the bundle's runtime configuration digest " + in_quotes(data.runtime_config_digest) +
            " is not the digest of the sandbox configuration");
    check(data.sealing == config.sealing, "the bundle is sealed as " + in_quotes(data.sealing) +
                                              ", not " + in_quotes(config.sealing));
}

// Runs before the bundle is even reread, so a mismatched admission fails first; it ties policy to
// scope, policy to profile by hash, and profile to this catalog's registry by fingerprint.
void check_admission(const ProgramAdmission& admission, const CatalogConfig& config) {
    check(!admission.owner_scope.empty(), "the owner scope must not be empty");
    check(admission.policy.owner_scope() == admission.owner_scope,
          "the policy is for owner scope " + in_quotes(admission.policy.owner_scope()) + ", not " +
              in_quotes(admission.owner_scope));
    check(admission.policy.admission_profile().hash() == admission.profile.hash(),
          "the policy was made for another admission profile");
    check(admission.profile.registry().fingerprint() == config.registry.fingerprint(),
          "the admission profile is for another registry");
}

// What the profile and the policy accept of the bundle.
void check_allowed(const ProgramBundleData& data, const ProgramAdmission& admission,
                   const RegistrySnapshot& registry) {
    const AdmissionProfile& profile = admission.profile;
    const PolicySnapshot& policy = admission.policy;
    check(profile.allows_source_kind(data.source_kind),
          "the admission profile does not admit " + detail::to_text(data.source_kind) + " sources");
    // Compares detail::kRecordSchemaVersion, not a value taken from data, with the profile's
    // maximum.
    check(static_cast<std::uint32_t>(detail::kRecordSchemaVersion) <=
              profile.max_program_schema_version(),
          "the admission profile admits program schema versions up to " +
              std::to_string(profile.max_program_schema_version()));
    // The enumeration runs from the strongest guarantee to the weakest.
    const auto weakest =
        std::min(profile.minimum_execution_guarantee(), policy.minimum_execution_guarantee());
    // With the strongest guarantee first, std::min picks the stronger of the two required minima,
    // so the bundle must meet both the profile and the policy.
    check(data.execution_guarantee <= weakest, "the bundle's execution guarantee is " +
                                                   detail::to_text(data.execution_guarantee) +
                                                   ", weaker than " + detail::to_text(weakest));
    // Each executable must be found by kind and name, and the registry's identity must equal the
    // bundle's in full, not just share kind and name.
    for (const auto& identity : data.executables) {
        const auto manifest = registry.find(identity.kind, identity.name);
        check(manifest && manifest->identity() == identity,
              "the bundle uses " + detail::to_text(identity.kind) + " " + in_quotes(identity.name) +
                  " " + identity.semantic_version + ", which the registry does not hold");
        check(profile.allows_executable(identity), "the admission profile does not admit " +
                                                       detail::to_text(identity.kind) + " " +
                                                       in_quotes(identity.name));
    }
    // The policy must allow the capability and the admission's denied list must not name it, so
    // that list can only narrow the policy.
    for (const auto& capability : data.required_capabilities) {
        const auto& denied = admission.denied_capabilities;
        check(policy.allows_capability(capability) &&
                  std::find(denied.begin(), denied.end(), capability) == denied.end(),
              "the policy does not allow capability " + in_quotes(capability));
    }
    // An empty effect list passes without consulting the profile; any effect requires the Declared
    // mode, and then each effect is checked by the policy.
    check(data.declared_effects.empty() || profile.allows_effect_mode(EffectMode::Declared),
          "the admission profile admits no program with effects");
    for (const auto& effect : data.declared_effects) {
        check(policy.allows_effect(effect),
              "the policy does not allow effect " + in_quotes(effect));
    }
    // A missing entry yields null and fails is_string; otherwise it must equal some core's name
    // exactly.
    const json entry = data.program.value("entry", json());
    check(entry.is_string() &&
              std::any_of(data.sealed_core_definitions.begin(), data.sealed_core_definitions.end(),
                          [&](const SealedCoreDefinition& core) { return core.name == entry; }),
          "the bundle's entry is not one of its cores");
}

// Turned into JSON arrays so comparisons count order and duplicates, and so both sides can be
// dumped into the message.
json texts(const std::vector<std::string>& list) { return list; }

json identities(const std::vector<ExecutableIdentity>& list) {
    json described = json::array();
    for (const auto& identity : list) described.push_back(detail::identity_to_json(identity));
    return described;
}

// The bundle's account of what it uses must be what its cores use: the policy is checked against
// the account, and anyone can seal a bundle whose account leaves something out.
void check_account(const ProgramBundleData& data, const RegistrySnapshot& registry) {
    // The account is compared with uses_of by exact array equality, so the same capabilities in
    // another order, e.g. ["a","b"] against ["b","a"], are refused.
    const detail::ProgramUses uses = detail::uses_of(data.sealed_core_definitions, registry);
    const auto agree = [](const char* what, const json& declared, const json& used) {
        check(declared == used, std::string("the bundle declares ") + what + " " + declared.dump() +
                                    ", but its cores use " + used.dump());
    };
    agree("capabilities", texts(data.required_capabilities), texts(uses.required_capabilities));
    agree("effects", texts(data.declared_effects), texts(uses.declared_effects));
    agree("executables", identities(data.executables), identities(uses.executables));
    check(data.execution_guarantee == uses.execution_guarantee,
          "the bundle declares the execution guarantee " +
              detail::to_text(data.execution_guarantee) + ", but its cores give " +
              detail::to_text(uses.execution_guarantee));
}

}  // namespace

// Any change of registry, compiler or definition gives a new id, so a cached verification never
// carries over to a different combination.
std::string core_generation_id(const std::string& registry_fingerprint,
                               const std::string& compiler_build_id,
                               const std::string& definition_hash) {
    return canonical_digest({{"registry_fingerprint", registry_fingerprint},
                             {"compiler_build_id", compiler_build_id},
                             {"definition_hash", definition_hash}});
}

// The mutex lets concurrent admissions share one cache; inserting an id already present leaves the
// set unchanged.
bool EngineGenerationCache::contains(const std::string& generation_id) const {
    std::lock_guard lock(mutex_);
    return verified_.contains(generation_id);
}

void EngineGenerationCache::insert(std::string generation_id) {
    std::lock_guard lock(mutex_);
    verified_.insert(std::move(generation_id));
}

// Only the store, the generation cache and a non-empty compiler build id are checked here; the
// registry and other config fields are taken as given.
ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)) {
    if (!config_.store) throw std::invalid_argument("CatalogConfig: the store must be set");
    if (!config_.generations) {
        throw std::invalid_argument("CatalogConfig: the generation cache must be set");
    }
    if (config_.compiler_build_id.empty()) {
        throw std::invalid_argument("CatalogConfig: the compiler build id must be set");
    }
}

// Every check reads the reread bundle, never given. The compiling step comes after the cheaper
// checks, and check_account needs the cores that verify_cores has just compiled.
ProgramVersion ProgramCatalog::admit(const ProgramBundle& given, ProgramAdmission admission) {
    check_admission(admission, config_);
    const ProgramBundle bundle = reread(given);
    const ProgramBundleData& data = bundle.data();
    check_origin(data, config_);
    check_allowed(data, admission, config_.registry);
    verify_cores(bundle);
    check_account(data, config_.registry);

    ProgramVersion version = ProgramVersion::create(
        {bundle.id(), admission.owner_scope, data.execution_guarantee, data.registry_fingerprint,
         data.compiler_build_id, admission.profile.hash(), admission.policy.hash()});
    // The version names the bundle id and policy hash, which is how admitted later finds both in
    // the store.
    config_.store->put_bundle(bundle);
    config_.store->put_policy(admission.policy);
    config_.store->put_version(version);
    return version;
}

// Every core must use only the registry's executables and the program commands, and compile.
void ProgramCatalog::verify_cores(const ProgramBundle& bundle) const {
    // The graph registry is built at most once per call, and not at all when every core's
    // generation is already cached.
    std::optional<graph::GraphRegistry> registry;
    for (const auto& core : bundle.sealed_core_definitions()) {
        const std::string generation = core_generation_id(
            config_.registry.fingerprint(), config_.compiler_build_id, core.definition_hash);
        if (config_.generations->contains(generation)) continue;
        if (auto foreign = detail::foreign_node_type(core.definition, config_.registry)) {
            refuse("core " + in_quotes(core.name) + " uses node type " + in_quotes(*foreign) +
                   ", which the registry does not hold");
        }
        if (!registry) registry.emplace(detail::core_registry(config_.registry, nullptr));
        // Only error-severity findings refuse; warnings are ignored, and the generation is cached
        // only once a core compiles without errors.
        const auto compiled = graph::GraphCompiler::compile(core.definition, {}, *registry);
        for (const auto& finding : compiled.diagnostics) {
            if (finding.severity != "error") continue;
            refuse("core " + in_quotes(core.name) + " does not compile: " + describe(finding));
        }
        config_.generations->insert(generation);
    }
}

ProgramActivationResult ProgramCatalog::activate(std::string_view owner_scope,
                                                 std::string_view version_id,
                                                 std::uint64_t expected_generation) {
    return move_activation(owner_scope, version_id, expected_generation, false);
}

ProgramActivationResult ProgramCatalog::rollback(std::string_view owner_scope,
                                                 std::string_view version_id,
                                                 std::uint64_t expected_generation) {
    return move_activation(owner_scope, version_id, expected_generation, true);
}

ProgramActivationResult ProgramCatalog::move_activation(std::string_view owner_scope,
                                                        std::string_view version_id,
                                                        std::uint64_t expected_generation,
                                                        bool rolling_back) {
    // admitted runs before the lock, so an unknown version or one of another owner scope throws
    // without taking it.
    const AdmittedProgram program = admitted(owner_scope, version_id);
    std::lock_guard lock(activation_mutex_);
    const auto history = config_.store->activations(owner_scope);
    // A rollback target must appear somewhere in this owner scope's activation history; activate
    // has no such requirement.
    if (rolling_back &&
        std::none_of(history.begin(), history.end(), [&](const ProgramActivation& earlier) {
            return earlier.active_version_id() == version_id;
        })) {
        throw std::invalid_argument("ProgramCatalog.rollback: version " + in_quotes(version_id) +
                                    " was never active for owner scope " + in_quotes(owner_scope));
    }
    // An empty history counts as generation 0, so the first activation must pass
    // expected_generation 0 and is stored as generation 1.
    const std::uint64_t current = history.empty() ? 0 : history.back().generation();
    // This is checked before the generation, so repeating a request for the version already active
    // reports AlreadyPresent even with a stale expected_generation.
    if (!history.empty() && history.back().active_version_id() == version_id) {
        return ProgramActivationResult::AlreadyPresent;
    }
    // E.g. with the last activation at generation 3, expected 3 appends generation 4, while
    // expected 2 returns Conflict and appends nothing; the lock keeps this read, compare and
    // append in one step within this catalog.
    if (expected_generation != current) return ProgramActivationResult::Conflict;
    config_.store->append_activation(
        ProgramActivation::create({std::string(owner_scope), std::string(version_id), current + 1,
                                   program.version.data().policy_snapshot_hash}));
    return ProgramActivationResult::Activated;
}

// Reads the store without activation_mutex_ and returns the last activation, or nullopt when the
// scope was never activated.
std::optional<ProgramActivation> ProgramCatalog::activation(std::string_view owner_scope) const {
    auto history = config_.store->activations(owner_scope);
    if (history.empty()) return std::nullopt;
    return std::move(history.back());
}

AdmittedProgram ProgramCatalog::admitted(std::string_view owner_scope,
                                         std::string_view version_id) const {
    auto version = config_.store->version(version_id);
    // A version stored for another owner scope is refused just like an absent one.
    if (!version || version->ownership_scope() != owner_scope) {
        throw std::invalid_argument("Program version " + in_quotes(version_id) +
                                    " was not admitted for owner scope " + in_quotes(owner_scope) +
                                    " by this catalog");
    }
    auto bundle = config_.store->bundle(version->bundle_id());
    auto policy = config_.store->policy(version->data().policy_snapshot_hash);
    // admit stores bundle and policy along with the version, so a version found without them is a
    // logic_error, not a refusal.
    if (!bundle || !policy) {
        throw std::logic_error("The program store has lost what version " + in_quotes(version_id) +
                               " was admitted with");
    }
    return {std::move(*version), std::move(*bundle), std::move(*policy)};
}

}  // namespace brindlax::program
