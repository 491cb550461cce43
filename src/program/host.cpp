// LocalProgramHost and ProgramHandle. The host builds, for one owner scope, the whole set of the
// program engine's parts (admission profile and policy from its registry and ceiling, compiler,
// program store, catalog, checkpoint and transition stores, runtime) and forwards to them. The
// calls that wait on the runtime release the GIL, and so does the host while its runtime is
// destroyed: the runtime waits for its runs, whose Python nodes need the GIL to finish.

#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "brindlax/program/admission.hpp"
#include "brindlax/program/program_catalog.hpp"
#include "brindlax/program/program_runtime.hpp"
#include "brindlax/program/program_store.hpp"
#include "brindlax/program/transition_store.hpp"
#include "brindlax/pybind/interruptible_wait.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/python_thread_pool.hpp"
#include "brindlax/pybind/python_tools.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "compiler_config.hpp"
#include "qarn/native_archive.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using program::ProgramActivation;
using program::ProgramBundle;
using program::ProgramHandle;
using program::ProgramResult;
using program::ProgramSource;
using program::ProgramVersion;
using program::RegistrySnapshot;
using program::RunBudget;

// Docstring of the Python LocalProgramHost class, handed to py::class_ in bind_local_program_host.
constexpr const char* kHostDoc =
    "Owner-scoped in-memory Program compiler, Catalog, and durable runtime.\n"
    "\n"
    "The host runs programs on the same engine ProgramRuntime that native callers of the engine "
    "use.";
// The admission profile and the policy snapshot both take kProfileVersion as their semantic
// version, and every host built here uses these same ids, so hosts differ only by registry, owner
// scope and ceiling.
constexpr const char* kProfileId = "python-local-program-profile";
constexpr const char* kPolicyId = "python-local-program-policy";
constexpr const char* kProfileVersion = "1.0.0";
// Handed to the admission profile as max_program_schema_version; the admission profile is the only
// place this file uses it.
constexpr std::uint32_t kMaxProgramSchemaVersion = 4;
// Caller name of every RunInvocation built by start_active; run() and start() build a
// ProgramInvocation, which carries no caller name from this file.
constexpr const char* kStartActiveCaller = "python-local";

// Converts the Python-facing ceiling into the engine's BudgetLimits, field by field in the
// aggregate's order; only max_dynamic_compiles changes type, narrowing to uint32.
program::BudgetLimits budget_limits(const RunBudget& ceiling) {
    // The range check comes before the static_cast: a ceiling of 2^32 would otherwise wrap to 0.
    // Since this runs inside the host's member initializers, an out-of-range ceiling makes the
    // LocalProgramHost constructor raise.
    if (ceiling.max_dynamic_compiles > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
    }
    return {ceiling.wall_time_ms,
            ceiling.model_tokens,
            ceiling.monetary_microunits,
            ceiling.max_concurrency,
            ceiling.max_program_operations,
            ceiling.max_core_steps,
            static_cast<std::uint32_t>(ceiling.max_dynamic_compiles),
            ceiling.max_child_depth,
            ceiling.max_total_children};
}

// Every input other than the registry is a constant of this file, so equal registries give equal
// profiles. Only JavaScript sources are allowed, the minimum guarantee is Unmanaged, and mode and
// effect mode take the zero value of their enums.
program::AdmissionProfile admission_profile(const RegistrySnapshot& registry) {
    program::AdmissionProfileBuilder builder;
    builder.id(kProfileId)
        .semantic_version(kProfileVersion)
        .registry(registry)
        .mode(program::AdmissionMode{0})
        .max_program_schema_version(kMaxProgramSchemaVersion)
        .minimum_execution_guarantee(program::ExecutionGuarantee::Unmanaged)
        .allow_source_kind(program::SourceKind::JavaScript)
        .allow_effect_mode(program::EffectMode{0});
    // Each identity the registry lists gets its own allow entry, so an executable outside the
    // registry is never allowed by this profile.
    for (const auto& identity : registry.identities()) builder.allow_executable(identity);
    // build() runs on an rvalue builder, which consumes it; the builder is not touched afterwards.
    return std::move(builder).build();
}

// A local development host allows every capability and effect that an executable of its
// registry declares.
program::PolicySnapshot policy_snapshot(const RegistrySnapshot& registry,
                                        const std::string& owner_scope,
                                        const program::AdmissionProfile& profile,
                                        const RunBudget& ceiling) {
    // The budget ceiling goes through budget_limits here, so its uint32 check is what fails first
    // for an oversized max_dynamic_compiles.
    program::PolicySnapshotBuilder builder;
    builder.id(kPolicyId)
        .semantic_version(kProfileVersion)
        .owner_scope(owner_scope)
        .admission_profile(profile)
        .budget_ceiling(budget_limits(ceiling))
        .minimum_execution_guarantee(program::ExecutionGuarantee::Unmanaged);
    // Collected across all manifests, so the same capability or effect text may appear several
    // times until the deduplication below.
    std::vector<std::string> capabilities;
    std::vector<std::string> effects;
    for (const auto& identity : registry.identities()) {
        const auto manifest = registry.find(identity.kind, identity.name);
        // An identity whose manifest find() does not return adds no capability or effect.
        if (!manifest) continue;
        capabilities.insert(capabilities.end(), manifest->required_capabilities.begin(),
                            manifest->required_capabilities.end());
        effects.insert(effects.end(), manifest->declared_effects.begin(),
                       manifest->declared_effects.end());
    }
    // std::unique only drops adjacent equal elements, so the sort must come first. For example,
    // {"net","fs","net"} sorts to {"fs","net","net"} and then becomes {"fs","net"}. The allow
    // order is also independent of the registry's order.
    for (auto* texts : {&capabilities, &effects}) {
        std::sort(texts->begin(), texts->end());
        texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
    }
    // The texts are moved out because neither vector is read again.
    for (auto& capability : capabilities) builder.allow_capability(std::move(capability));
    for (auto& effect : effects) builder.allow_effect(std::move(effect));
    return std::move(builder).build();
}

// Waits for the run's result with the GIL released; Ctrl-C cancels the run, as cancel() does,
// and raises KeyboardInterrupt once it has its (Cancelled) result. A copy of the handle shares
// its run.
ProgramResult wait_for_result(ProgramHandle handle) {
    // The handle is taken by value, so both lambdas' references point at this local copy for the
    // whole wait. wait_interruptibly receives a timed wait on the handle and, as its interrupt
    // action, the handle's cancel.
    wait_interruptibly([&](std::chrono::milliseconds limit) { return handle.wait_for(limit); },
                       [&] { handle.cancel(); });
    return handle.wait();  // it has its result: returns at once
}

}  // namespace

// Owns one complete engine stack for one owner scope. Every member except runtime_ is const and
// set once in the constructor; runtime_ stays mutable so the destructor can reset or release it.
class LocalProgramHost {
  public:
    // The initializers run in member declaration order and read members set before them, never the
    // moved-from parameters. The profile and policy use registry_, the compiler and catalog share
    // registry_ and compiler_build_id_, and the runtime gets the catalog together with both stores
    // held below.
    LocalProgramHost(RegistrySnapshot registry, std::string owner_scope,
                     const RunBudget& budget_ceiling, std::string compiler_build_id,
                     std::uint64_t scheduler_threads,
                     std::shared_ptr<qarn::NativeArchive> native_history_archive,
                     graph::NodeContext node_context)
        : registry_(std::move(registry)),
          owner_scope_(std::move(owner_scope)),
          compiler_build_id_(std::move(compiler_build_id)),
          admission_profile_(admission_profile(registry_)),
          policy_snapshot_(
              policy_snapshot(registry_, owner_scope_, admission_profile_, budget_ceiling)),
          compiler_(std::make_shared<program::ProgramCompiler>(
              registry_, default_program_compiler_config(compiler_build_id_))),
          program_store_(std::make_shared<program::InMemoryProgramStore>()),
          catalog_(std::make_shared<program::ProgramCatalog>(program::CatalogConfig{
              .store = program_store_,
              .registry = registry_,
              .generations = std::make_shared<program::EngineGenerationCache>(),
              .compiler_build_id = compiler_build_id_})),
          checkpoint_store_(std::make_shared<graph::InMemoryCheckpointStore>()),
          transition_store_(std::make_shared<program::InMemoryProgramTransitionStore>()),
          runtime_(std::make_unique<program::ProgramRuntime>(
              program::RuntimeConfig{.catalog = catalog_,
                                     .checkpoint_store = checkpoint_store_,
                                     .event_sink = nullptr,
                                     .transition_store = transition_store_,
                                     .scheduler_threads = scheduler_threads,
                                     .node_context = std::move(node_context),
                                     .native_history_archive = std::move(native_history_archive),
                                     // Threads that keep their Python thread state: a Python node
                                     // does not make and delete one for each execution.
                                     .make_scheduler_pool = &python_worker_pool})) {}

    // Copying is deleted: the runtime is held by a unique_ptr, and the destructor must reset or
    // release it exactly once.
    LocalProgramHost(const LocalProgramHost&) = delete;
    LocalProgramHost& operator=(const LocalProgramHost&) = delete;

    // The runtime waits for its runs; their Python nodes need the GIL to get there. Once Python
    // is finalizing, no node can run any more and nothing may wait for one: the runtime is left
    // to the process's end.
    ~LocalProgramHost() {
        if (python_is_exiting()) {
            (void)runtime_.release();
            return;
        }
        // A thread without the GIL can destroy the runtime directly, because the runs' Python
        // nodes are free to take the GIL while it waits.
        if (!PyGILState_Check()) {
            runtime_.reset();
            return;
        }
        py::error_scope pending;  // an exception being raised stays raised
        // Destroyed in reverse order: this guard retakes the GIL after the reset, and only then
        // does the error scope restore the pending exception.
        GilReleasedForEngineCall released;
        runtime_.reset();
    }

    // Returns a reference to a const member; pybind11 copies it into a new Python str.
    const std::string& owner_scope() const { return owner_scope_; }

    // The budget is a copy: the compile reads it with the GIL released.
    ProgramBundle compile(const ProgramSource& source, RunBudget budget) const {
        // The signal check is handed to the compiler as a callback, and compile_or_raise turns a
        // ProgramCompileError into a RuntimeError carrying its text.
        GilReleasedForEngineCall released;
        return compile_or_raise(
            [&] { return compiler_->compile(source, budget, &raise_pending_python_signal); });
    }

    // Admission checks the bundle against this host's owner scope, admission profile and policy
    // snapshot; the fourth field stays empty. The catalog returns the admitted version.
    ProgramVersion admit(const ProgramBundle& bundle) const {
        return catalog_->admit(bundle, {owner_scope_, admission_profile_, policy_snapshot_, {}});
    }

    // Only the version's id reaches the catalog, together with the caller's expected generation.
    // The outcome is one of Activated, AlreadyPresent or Conflict.
    program::ProgramActivationResult activate(const ProgramVersion& version,
                                              std::uint64_t expected_generation) const {
        return catalog_->activate(owner_scope_, version.id(), expected_generation);
    }

    // Same shape as activate: the id and the expected generation are passed to the catalog's
    // rollback.
    program::ProgramActivationResult rollback(const ProgramVersion& version,
                                              std::uint64_t expected_generation) const {
        return catalog_->rollback(owner_scope_, version.id(), expected_generation);
    }

    // Holds no activation when the catalog has none for this owner scope.
    std::optional<ProgramActivation> activation() const {
        return catalog_->activation(owner_scope_);
    }

    // Runs whichever version the catalog has active for this scope and returns the activation that
    // was used together with the new run's handle.
    std::pair<ProgramActivation, ProgramHandle> start_active(const py::object& input,
                                                             const RunBudget& budget,
                                                             std::string trace_id) const {
        // Fields are set by position. The run id comes from graph::Checkpoint::generate_id(), so
        // each call gets a new id; the input is filled in afterwards.
        program::RunInvocation invocation{1,
                                          owner_scope_,
                                          kStartActiveCaller,
                                          "",
                                          graph::Checkpoint::generate_id(),
                                          "",
                                          budget,
                                          json::object(),
                                          1,
                                          "",
                                          std::move(trace_id),
                                          std::nullopt,
                                          std::nullopt};
        // Converted while the GIL is still held, because python_to_json reads the Python object;
        // the release comes three lines later.
        invocation.input = python_to_json(input);
        // Copied after the initializer has set run_id, so the operation id equals this call's new
        // run id.
        invocation.operation_id = invocation.run_id;
        // Declared before the GIL guard, so it outlives the release and is destroyed only after
        // the GIL is retaken.
        PythonCallerContext caller;
        GilReleasedForEngineCall released;
        return runtime_->start_active(std::move(invocation), nullptr);
    }

    // Starts the run with RunDriver::Caller and blocks until its result arrives; Ctrl-C cancels
    // it, as in wait_for_result.
    ProgramResult run(const ProgramVersion& version, const py::object& input,
                      const RunBudget& budget, std::string trace_id) const {
        // Built while the GIL is held, because invocation_of converts the Python input.
        program::ProgramInvocation invocation = invocation_of(input, budget, std::move(trace_id));
        // Called before anything starts, so a refusal raises without leaving a started run behind.
        runtime_->check_caller_can_wait();
        PythonCallerContext caller;
        // The lambda limits the GIL release to start() alone; the handle is returned with the GIL
        // retaken, and wait_for_result then handles its own wait.
        ProgramHandle handle = [&] {
            GilReleasedForEngineCall released;
            return runtime_->start(owner_scope_, version, std::move(invocation),
                                   program::RunDriver::Caller);
        }();
        // wait_for_result takes a copy of the handle, and that copy shares this run.
        return wait_for_result(handle);
    }

    // Returns as soon as the run has started; unlike run(), no RunDriver is passed, so the
    // runtime's default driver applies.
    ProgramHandle start(const ProgramVersion& version, const py::object& input,
                        const RunBudget& budget, std::string trace_id) const {
        program::ProgramInvocation invocation = invocation_of(input, budget, std::move(trace_id));
        PythonCallerContext caller;
        GilReleasedForEngineCall released;
        return runtime_->start(owner_scope_, version, std::move(invocation));
    }

    ProgramHandle resume(const std::string& run_id, const py::object& value, std::string pending_id,
                         std::string trace_id) const {
        // The value is converted while the GIL is held. pending_id defaults to "" in the Python
        // binding, and the third field stays null.
        program::ProgramResume resume{python_to_json(value), std::move(trace_id), nullptr,
                                      std::move(pending_id)};
        PythonCallerContext caller;
        GilReleasedForEngineCall released;
        return runtime_->resume(owner_scope_, run_id, std::move(resume));
    }

  private:
    // Fills only the input, budget and trace id; every other field keeps ProgramInvocation's
    // defaults. It must run with the GIL held because it reads the Python input.
    static program::ProgramInvocation invocation_of(const py::object& input,
                                                    const RunBudget& budget, std::string trace_id) {
        program::ProgramInvocation invocation;
        invocation.input = python_to_json(input);
        invocation.budget = budget;
        invocation.trace_id = std::move(trace_id);
        return invocation;
    }

    // Declared first because the initializers of the profile, policy, compiler and catalog all
    // read it.
    const RegistrySnapshot registry_;
    const std::string owner_scope_;
    const std::string compiler_build_id_;
    // Computed once at construction and reused by every admit call.
    const program::AdmissionProfile admission_profile_;
    const program::PolicySnapshot policy_snapshot_;
    const std::shared_ptr<program::ProgramCompiler> compiler_;
    // Shared with the catalog through CatalogConfig.store, so both refer to the same store.
    const std::shared_ptr<program::InMemoryProgramStore> program_store_;
    const std::shared_ptr<program::ProgramCatalog> catalog_;
    const std::shared_ptr<graph::InMemoryCheckpointStore> checkpoint_store_;
    const std::shared_ptr<program::InMemoryProgramTransitionStore> transition_store_;
    // Declared last, so it is destroyed before the stores and catalog it was given, in any path
    // where the destructor leaves it set.
    std::unique_ptr<program::ProgramRuntime> runtime_;
};

// Python's wait goes through wait_for_result rather than ProgramHandle::wait, so it releases the
// GIL and can be interrupted; cancel and try_result are bound directly.
void bind_program_handle(py::module_& module) {
    py::class_<ProgramHandle>(module, "ProgramHandle")
        .def("__repr__", repr_showing({"run_id", "program_version_id", "attempt"}))
        .def_property_readonly("run_id", &ProgramHandle::run_id)
        .def_property_readonly("program_version_id", &ProgramHandle::program_version_id)
        .def_property_readonly("attempt", &ProgramHandle::attempt)
        .def("cancel", &ProgramHandle::cancel)
        .def("wait", &wait_for_result)
        .def("try_result", &ProgramHandle::try_result);
}

// Defaults: kDefaultCompilerBuildId, one scheduler thread and no native archive. node_context can
// only be passed as a keyword.
void bind_local_program_host(py::module_& module) {
    py::class_<LocalProgramHost>(module, "LocalProgramHost", kHostDoc)
        .def(py::init([](const RegistrySnapshot& registry, std::string owner_scope,
                         const RunBudget& budget_ceiling, std::string compiler_build_id,
                         std::uint64_t scheduler_threads,
                         std::shared_ptr<qarn::NativeArchive> native_history_archive,
                         const py::object& node_context) {
                 graph::NodeContext context;
                 // A None node_context leaves a default-constructed NodeContext; any other value
                 // goes through node_context_from_python.
                 if (!node_context.is_none()) context = node_context_from_python(node_context);
                 return std::make_unique<LocalProgramHost>(
                     registry, std::move(owner_scope), budget_ceiling, std::move(compiler_build_id),
                     scheduler_threads, std::move(native_history_archive), std::move(context));
             }),
             py::arg("registry"), py::arg("owner_scope"), py::arg("budget_ceiling"),
             py::arg("compiler_build_id") = kDefaultCompilerBuildId,
             py::arg("scheduler_threads") = 1, py::arg("native_history_archive") = py::none(),
             py::kw_only(), py::arg("node_context") = py::none())
        .def_property_readonly("owner_scope", &LocalProgramHost::owner_scope)
        .def("compile", &LocalProgramHost::compile)
        .def("admit", &LocalProgramHost::admit)
        .def("compile_admit",
             [](const LocalProgramHost& host, const ProgramSource& source, RunBudget budget) {
                 // compile releases the GIL only for itself, so admit runs with the GIL held; a
                 // compile failure raises before anything is admitted.
                 return host.admit(host.compile(source, budget));
             })
        .def("activate", &LocalProgramHost::activate, py::arg("version"),
             py::arg("expected_generation"))
        .def("rollback", &LocalProgramHost::rollback, py::arg("version"),
             py::arg("expected_generation"))
        .def("activation", &LocalProgramHost::activation)
        .def("start_active", &LocalProgramHost::start_active, py::arg("input"), py::arg("budget"),
             py::arg("trace_id") = "python-program-active")
        .def("run", &LocalProgramHost::run, py::arg("version"), py::arg("input"), py::arg("budget"),
             py::arg("trace_id") = "python-program")
        .def("start", &LocalProgramHost::start, py::arg("version"), py::arg("input"),
             py::arg("budget"), py::arg("trace_id") = "python-program")
        .def("resume", &LocalProgramHost::resume, py::arg("run_id"), py::arg("value"),
             py::arg("pending_id") = "", py::arg("trace_id") = "python-program-resume");
}

}  // namespace brindlax::pybind
