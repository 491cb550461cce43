#pragma once

// ProgramCatalog: which bundles are admitted as versions for which owner scopes, and which
// version each scope has active.
//
// Admission trusts nothing of the bundle it is given, whether the compiler made it a moment ago
// or it was parsed from text kept elsewhere: it reads the bundle's canonical text back (so its id
// and every definition hash are checked again), compares the registry fingerprint, the compiler
// build id and the sandbox configuration digest with the catalog's own, checks every executable,
// capability, effect and guarantee against the admission profile and the policy, and compiles
// every core against the registry. Only then is the bundle stored and a ProgramVersion made for
// the owner scope. A runtime runs nothing but versions this catalog admitted for the scope that
// asks (admitted()).
//
// Activation keeps, per owner scope, a sequence of activations with increasing generations:
// activate and rollback succeed only for the generation the caller expects, so two callers
// cannot both move a scope from the same generation.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "brindlax/fork_safety.hpp"
#include "brindlax/program/admission.hpp"
#include "brindlax/program/program_activation.hpp"
#include "brindlax/program/program_bundle.hpp"
#include "brindlax/program/program_compiler.hpp"
#include "brindlax/program/program_enums.hpp"
#include "brindlax/program/program_store.hpp"
#include "brindlax/program/program_version.hpp"
#include "brindlax/program/registry_snapshot.hpp"

namespace brindlax::program {

// The id of one core as it runs: the digest of everything that decides what its graph is (the
// registry's fingerprint, the compiler build id and the core definition's hash).
std::string core_generation_id(const std::string& registry_fingerprint,
                               const std::string& compiler_build_id,
                               const std::string& definition_hash);

// The core generations a catalog has compiled and found sound, so a core admitted again (in
// another bundle or for another scope) is not compiled again. Safe from several threads.
class EngineGenerationCache {
  public:
    bool contains(const std::string& generation_id) const;
    void insert(std::string generation_id);

  private:
    mutable ForkSafeMutex mutex_;  // a forked child compiles too
    std::set<std::string, std::less<>> verified_;
};

struct CatalogConfig {
    std::shared_ptr<ProgramStore> store;
    RegistrySnapshot registry;
    std::shared_ptr<EngineGenerationCache> generations;
    std::string compiler_build_id;
    // The sandbox a bundle must have been compiled in: its configuration version (the
    // bundle's runtime_config_digest must be the digest of sandbox_runtime_config() of it) and
    // the form of its sealed definitions.
    std::string config_version = kSandboxConfigVersion;
    std::string sealing = kSealing;
};

// What the catalog admitted: the version with the bundle and policy it was admitted with.
struct AdmittedProgram {
    ProgramVersion version;
    ProgramBundle bundle;
    PolicySnapshot policy;
};

class ProgramCatalog {
  public:
    // Refuses (std::invalid_argument) a configuration without a store, a generation cache or a
    // compiler build id.
    explicit ProgramCatalog(CatalogConfig config);

    // Refuses (std::invalid_argument, naming the check) a bundle that fails any admission
    // check. Admitting the same bundle again under the same profile and policy gives the same
    // version.
    ProgramVersion admit(const ProgramBundle& bundle, ProgramAdmission admission);

    // Makes the version the scope's active one at the next generation, when the scope's
    // current generation (0 before any activation) is `expected_generation`: Activated. When
    // the version is already the active one, AlreadyPresent and nothing changes; when another
    // generation is current, Conflict and nothing changes. Refuses (std::invalid_argument) a
    // version not admitted for the scope.
    ProgramActivationResult activate(std::string_view owner_scope, std::string_view version_id,
                                     std::uint64_t expected_generation);
    // As activate, for a version that was active in the scope before: the way back. Refuses
    // (std::invalid_argument) a version that never was.
    ProgramActivationResult rollback(std::string_view owner_scope, std::string_view version_id,
                                     std::uint64_t expected_generation);
    std::optional<ProgramActivation> activation(std::string_view owner_scope) const;

    // The admitted program behind the version, when this catalog admitted exactly this version
    // for this scope. Refuses (std::invalid_argument) any other: a version made or parsed
    // elsewhere, or admitted for another scope.
    AdmittedProgram admitted(std::string_view owner_scope, std::string_view version_id) const;

    const RegistrySnapshot& registry() const { return config_.registry; }
    const std::string& compiler_build_id() const { return config_.compiler_build_id; }

  private:
    ProgramActivationResult move_activation(std::string_view owner_scope,
                                            std::string_view version_id,
                                            std::uint64_t expected_generation, bool rolling_back);
    void verify_cores(const ProgramBundle& bundle) const;

    CatalogConfig config_;
    std::mutex activation_mutex_;  // one activation or rollback at a time
};

}  // namespace brindlax::program
