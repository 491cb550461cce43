/*
 * Compiles a JavaScript program source into a sealed ProgramBundle. The constructor checks the
 * configuration once. It refuses an empty build id, any zero limit, a runtime configuration other
 * than sandbox_runtime_config's, a digest that does not match it, other sealing, and schema
 * versions other than 1. Each compile overload settles a wall time and calls compile_within. That
 * runs the script in the sandbox, reads the returned JSON as a declaration, assembles it against
 * the registry snapshot and packs the result into a bundle. Refusals of the source are thrown as
 * ProgramCompileError with their diagnostics.
 */
#include "brindlax/program/program_compiler.hpp"

#include <algorithm>

#include "brindlax/canonical_json.hpp"
#include "javascript_sandbox.hpp"
#include "program_assembly.hpp"
#include "program_declaration.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

// Schema versions the constructor insists the configuration names; no other value is accepted.
constexpr std::uint32_t kProgramSchemaVersion = 1;
constexpr std::uint32_t kCoreSchemaVersion = 1;

// Builds the exception message as a heading followed by one "code path: message" line per
// diagnostic; with no diagnostics only the heading remains.
std::string compile_error_text(const std::vector<ProgramDiagnostic>& diagnostics) {
    std::string text = "Program compilation failed";
    for (const auto& diagnostic : diagnostics) {
        text += "\n" + diagnostic.code + " " + diagnostic.path + ": " + diagnostic.message;
    }
    return text;
}

// Wraps a single diagnostic so each early refusal in compile_within throws the same
// ProgramCompileError type that assembly errors throw.
[[noreturn]] void fail(ProgramDiagnostic diagnostic) {
    throw ProgramCompileError({std::move(diagnostic)});
}

// Configuration problems surface as std::invalid_argument prefixed "ProgramCompilerConfig: ",
// distinct from the ProgramCompileError that a source causes.
void require(bool holds, const std::string& problem) {
    if (!holds) throw std::invalid_argument("ProgramCompilerConfig: " + problem);
}

// Keeps only diagnostics whose severity is exactly "error"; the others are left out of the thrown
// list, while a successful compile keeps every diagnostic in the bundle.
std::vector<ProgramDiagnostic> errors_of(const std::vector<ProgramDiagnostic>& diagnostics) {
    std::vector<ProgramDiagnostic> errors;
    std::copy_if(diagnostics.begin(), diagnostics.end(), std::back_inserter(errors),
                 [](const ProgramDiagnostic& found) { return found.severity == "error"; });
    return errors;
}

}  // namespace

// Only the version part of this string varies: config_version "7" gives
// "CONFIG_VERSION=7;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled". The
// constructor compares the configured runtime_config against it exactly.
std::string sandbox_runtime_config(const std::string& config_version) {
    return "CONFIG_VERSION=" + config_version +
           ";QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
}

// The base class is initialized before the member, so the message is built from the diagnostics
// before they are moved into diagnostics_.
ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(compile_error_text(diagnostics)), diagnostics_(std::move(diagnostics)) {}

// The checks read the members, because the parameters have already been moved from.
ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
    require(!config_.compiler_build_id.empty(), "the compiler build id must not be empty");
    require(config_.memory_limit_bytes != 0 && config_.stack_limit_bytes != 0 &&
                config_.max_steps != 0 && config_.wall_time_ms != 0 &&
                config_.max_artifact_bytes != 0,
            "every limit must be above 0");
    // The digest check below is only meaningful because this line has already pinned
    // runtime_config to the one expected string.
    require(config_.runtime_config == sandbox_runtime_config(config_.config_version),
            "this compiler's only sandbox is '" + sandbox_runtime_config(config_.config_version) +
                "', not '" + config_.runtime_config + "'");
    require(config_.runtime_config_digest == sha256_digest(config_.runtime_config),
            "runtime_config_digest is not the digest of the runtime configuration");
    require(config_.sealing == kSealing,
            "this compiler seals 'sealed-v1', not '" + config_.sealing + "'");
    require(config_.program_schema_version == kProgramSchemaVersion &&
                config_.core_schema_version == kCoreSchemaVersion,
            "this compiler writes program and core schema version 1");
}

// Without a budget the full configured wall time applies and nothing is called while waiting.
ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const {
    return compile_within(source, config_.wall_time_ms, {});
}

// Forwards with an empty while_waiting callback.
ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
    return compile(source, budget, {});
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget,
                                       const std::function<void()>& while_waiting) const {
    // A budget wall time of 0 means the budget sets no limit. With a configured 5000 ms, a budget
    // of 2000 gives 2000, 0 gives 5000 and 9000 gives 5000, so a budget can shorten the run but
    // never lengthen it.
    const std::uint64_t budget_limit =
        budget.wall_time_ms == 0 ? config_.wall_time_ms : budget.wall_time_ms;
    return compile_within(source, std::min(config_.wall_time_ms, budget_limit), while_waiting);
}

ProgramBundle ProgramCompiler::compile_within(const ProgramSource& source,
                                              std::uint64_t wall_time_ms,
                                              const std::function<void()>& while_waiting) const {
    // Every diagnostic raised below is reported against this source id.
    const std::string& source_id = source.source_id();
    if (source.kind() != SourceKind::JavaScript) {
        fail(detail::script_diagnostic("P8", "this compiler compiles JavaScript sources only",
                                       source_id, {}));
    }
    // The same max_artifact_bytes bound limits the compiled bundle's canonical text below.
    // Checking here keeps an oversized source from ever running.
    if (source.text().size() > config_.max_artifact_bytes) {
        fail(detail::script_diagnostic("P9", "the source is larger than the compiler reads",
                                       source_id, {}, source.text().size()));
    }

    json declared;
    try {
        // The sandbox runs under the configured memory, stack and step limits and the wall time
        // chosen by the caller; while_waiting is passed through untouched.
        declared =
            detail::run_program_script(source.text(),
                                       {config_.memory_limit_bytes, config_.stack_limit_bytes,
                                        config_.max_steps, std::chrono::milliseconds(wall_time_ms)},
                                       while_waiting);
    } catch (const detail::SandboxError& error) {
        // A sandbox failure keeps its own code and message, with the script position taken from
        // its stack.
        fail(detail::script_diagnostic(error.code(), error.what(), source_id,
                                       detail::script_position(error.stack())));
    }
    detail::ProgramDeclaration declaration;
    try {
        // A declaration shape the reader does not accept is reported as P8 against the whole
        // source, with no position.
        declaration = detail::read_declaration(declared);
    } catch (const std::invalid_argument& error) {
        fail(detail::script_diagnostic(
            "P8", std::string("the program changed the authoring vocabulary: ") + error.what(),
            source_id, {}));
    }

    auto assembly =
        detail::assemble_program(declaration, registry_, source_id, config_.core_schema_version);
    // Only error-severity diagnostics are thrown, and all of them together, rather than stopping
    // at the first.
    if (assembly.has_errors()) throw ProgramCompileError(errors_of(assembly.diagnostics));

    // Provenance comes from the source, the configuration and the registry snapshot; the assembled
    // parts are moved in after it.
    ProgramBundleData data;
    data.source_kind = source.kind();
    data.source_id = source_id;
    data.source_hash = source.source_hash();
    data.compiler_build_id = config_.compiler_build_id;
    data.config_version = config_.config_version;
    data.runtime_config_digest = config_.runtime_config_digest;
    data.sealing = config_.sealing;
    data.registry_fingerprint = registry_.fingerprint();
    data.execution_guarantee = assembly.execution_guarantee;
    data.program = std::move(assembly.program);
    data.executables = std::move(assembly.executables);
    data.required_capabilities = std::move(assembly.required_capabilities);
    data.declared_effects = std::move(assembly.declared_effects);
    data.sealed_core_definitions = std::move(assembly.cores);
    data.diagnostics = std::move(assembly.diagnostics);
    ProgramBundle bundle = ProgramBundle::create(std::move(data));
    // The size is measured on the canonical text. When it is over the limit, the text is produced
    // a second time for the reported size.
    if (bundle.serialize_canonical().size() > config_.max_artifact_bytes) {
        fail(detail::script_diagnostic("P9",
                                       "the compiled program is larger than the compiler writes",
                                       source_id, {}, bundle.serialize_canonical().size()));
    }
    return bundle;
}

}  // namespace brindlax::program
