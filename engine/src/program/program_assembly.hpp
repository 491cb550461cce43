#pragma once

// From what a program declared to its sealed cores: one graph definition per declared graph,
// checked by the graph engine's compiler and validator against the registry snapshot (plus the
// program commands), with every finding placed in the program's script.

#include <string>
#include <vector>

#include "brindlax/program/program_bundle.hpp"
#include "brindlax/program/registry_snapshot.hpp"
#include "program_declaration.hpp"

namespace brindlax::program::detail {

struct ProgramAssembly {
    std::vector<SealedCoreDefinition> cores;
    std::vector<ProgramDiagnostic> diagnostics;  // errors and warnings, in declaration order
    json program;                                // {"entry", "output"}
    std::vector<ExecutableIdentity> executables;
    std::vector<std::string> required_capabilities;
    std::vector<std::string> declared_effects;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;

    bool has_errors() const;
};

// What a program's cores use of the registry, and what that asks of a host: worked out from the
// cores alone, by the compiler and again by admission, which believes no bundle's own account.
struct ProgramUses {
    std::vector<ExecutableIdentity> executables;  // in the registry's order
    std::vector<std::string> required_capabilities;
    std::vector<std::string> declared_effects;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
};

ProgramUses uses_of(const std::vector<SealedCoreDefinition>& cores,
                    const RegistrySnapshot& registry);

ProgramAssembly assemble_program(const ProgramDeclaration& declaration,
                                 const RegistrySnapshot& registry, const std::string& source_id,
                                 std::uint32_t core_schema_version);

// A finding at a position of the script: its path is "<source_id>:<line>:<column>".
ProgramDiagnostic script_diagnostic(std::string code, std::string message,
                                    const std::string& source_id, ScriptPosition at,
                                    json value = nullptr);

}  // namespace brindlax::program::detail
