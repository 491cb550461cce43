#pragma once

// ProgramCompiler: from a JavaScript program to a ProgramBundle.
//
// The compiler runs the program once in a fresh QuickJS runtime of its own (no quickjs-libc, no
// std or os module, no module loading, no eval, no clock and no randomness), in a child process
// of its own, under the configuration's memory, stack, step and wall-time limits; the child is
// killed when the wall time is up. What the program declares through
// the authoring vocabulary (authoring_manifest.hpp) becomes one graph definition per core; each
// is checked by the graph engine's own compiler and validator against the registry snapshot, and
// sealed into the bundle. The same source, registry and configuration give the same bundle, byte
// for byte, in any process. docs/programs.md is the user's account.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/program/program_bundle.hpp"
#include "brindlax/program/program_source.hpp"
#include "brindlax/program/registry_snapshot.hpp"
#include "brindlax/program/run_budget.hpp"

namespace brindlax::program {

struct ProgramCompilerConfig {
    std::string compiler_build_id;
    std::uint64_t memory_limit_bytes = 0;  // the JavaScript heap
    std::uint64_t stack_limit_bytes = 0;   // the native stack the interpreter may use
    // Function calls and loop iterations the program may take, counted to within 10,000.
    std::uint64_t max_steps = 0;
    std::uint64_t wall_time_ms = 0;
    // The largest source text the compiler reads and the largest bundle it writes.
    std::uint64_t max_artifact_bytes = 0;
    std::string config_version;
    std::string runtime_config_digest;  // sha256_digest(runtime_config)
    // "CONFIG_VERSION=<config_version>;QUICKJS_LIBC=disabled;STD_OS=disabled;
    // DYNAMIC_MODULES=disabled": the only sandbox this compiler has.
    std::string runtime_config;
    std::string sealing;                       // the form of the sealed definitions: "sealed-v1"
    std::uint32_t program_schema_version = 0;  // of the bundle's program record: 1
    std::uint32_t core_schema_version = 0;     // of the sealed graph definitions: 1
};

// The configuration version of this build's sandbox, and the one form of sealed definitions
// it writes: what a catalog expects of the bundles it admits.
inline constexpr const char* kSandboxConfigVersion = "2026-06-04";
inline constexpr const char* kSealing = "sealed-v1";

// The runtime configuration text of this compiler's sandbox for a configuration version.
std::string sandbox_runtime_config(const std::string& config_version);

// Thrown when a program does not compile; every finding is one diagnostic.
class ProgramCompileError : public std::runtime_error {
  public:
    explicit ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics);
    const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return diagnostics_; }

  private:
    std::vector<ProgramDiagnostic> diagnostics_;
};

class ProgramCompiler {
  public:
    // Refuses (std::invalid_argument) a configuration this compiler cannot honour: a runtime
    // configuration other than its sandbox's, a digest that is not the runtime configuration's,
    // a zero limit, or a schema version or sealing it does not write.
    ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

    // Compiles under the configuration's limits; with a budget, its wall_time_ms (when not 0)
    // bounds the compile too. Throws ProgramCompileError for a program that does not compile.
    // Safe to call from several threads at once: each compile has a runtime of its own.
    ProgramBundle compile(const ProgramSource& source) const;
    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;
    // As above; `while_waiting` is called about every 20 ms while the program runs, and what it
    // throws cancels the compile at once and reaches the caller.
    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget,
                          const std::function<void()>& while_waiting) const;

    const RegistrySnapshot& registry() const { return registry_; }
    const ProgramCompilerConfig& config() const { return config_; }

  private:
    ProgramBundle compile_within(const ProgramSource& source, std::uint64_t wall_time_ms,
                                 const std::function<void()>& while_waiting) const;

    RegistrySnapshot registry_;
    ProgramCompilerConfig config_;
};

}  // namespace brindlax::program
