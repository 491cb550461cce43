#pragma once

// ProgramBundle: what the compiler made of one source, sealed. It names the source, the compiler
// (build id and the digest of its pinned runtime configuration) and the registry snapshot it was
// compiled against, the executables it uses, and one graph definition (docs/graph-format.md) per
// core. Every definition carries its own hash, and the bundle's id is the digest of everything
// else, so no part of a bundle can change without changing its id.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/program/program_enums.hpp"
#include "brindlax/program/registry_snapshot.hpp"

namespace brindlax::program {

// One finding of the compiler.
struct ProgramDiagnostic {
    std::string code;      // docs/programs.md lists the codes
    std::string path;      // where: a place in the program ("cores.main.nodes.a.type") or empty
    std::string message;   // self-contained, for a person
    json witness;          // the source position {"source_id", "line", "column"} and the value
    std::string severity;  // "error" or "warning"
};

// One core: a graph definition of the program, under its name.
struct SealedCoreDefinition {
    std::string name;
    std::string definition_hash;  // canonical_digest(definition)
    json definition;
};

SealedCoreDefinition seal_core_definition(std::string name, json definition);

struct ProgramBundleData {
    SourceKind source_kind = SourceKind::JavaScript;
    std::string source_id;
    std::string source_hash;
    std::string compiler_build_id;
    std::string config_version;
    std::string runtime_config_digest;
    std::string sealing;  // the form of the sealed definitions, "sealed-v1"
    std::string registry_fingerprint;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
    // Program-level settings the runtime reads: {"entry": core name, "output": null or a
    // channel name}.
    json program = json::object();
    std::vector<ExecutableIdentity> executables;  // every executable the cores use
    std::vector<std::string> required_capabilities;
    std::vector<std::string> declared_effects;
    std::vector<SealedCoreDefinition> sealed_core_definitions;
    std::vector<ProgramDiagnostic> diagnostics;  // warnings only: an error stops compiling
};

class ProgramBundle {
  public:
    // Seals the data. Refuses (std::invalid_argument) a definition whose hash is not its
    // digest, and values that have no canonical text.
    static ProgramBundle create(ProgramBundleData data);
    // Refuses (std::invalid_argument) anything but the canonical text of a bundle whose id and
    // definition hashes all match.
    static ProgramBundle parse(std::string_view text);

    const std::string& id() const;
    SourceKind source_kind() const;
    const std::string& source_hash() const;
    ExecutionGuarantee execution_guarantee() const;
    const std::vector<SealedCoreDefinition>& sealed_core_definitions() const;
    const std::vector<ProgramDiagnostic>& diagnostics() const;
    const ProgramBundleData& data() const;
    std::string serialize_canonical() const;

  private:
    struct State;
    explicit ProgramBundle(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace brindlax::program
