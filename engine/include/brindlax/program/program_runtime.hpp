#pragma once

// ProgramRuntime: runs admitted program versions on the graph engine.
//
// A run executes its bundle's entry core, a sealed graph definition, as a graph run on the
// runtime's own pool of scheduler threads (a step's tasks run in parallel there), and on the
// thread of a caller that waits for it (run, ProgramHandle::wait) as long as it waits; the cores'
// node types are the registry's executables and the program commands, whose child runs
// (callGraph, runDefinition) run the program's other cores, or a definition compiled while the
// run goes, as nested graph runs of the same program run. Every core run is checkpointed to the
// runtime's checkpoint store under a thread of its own.
//
// A run is bounded by the limits of its budget, each narrowed by the policy's ceiling (0: no
// limit): wall time, model tokens, program operations (node executions), core steps (super-steps
// of all its core runs), concurrency (node executions at once; more wait for their turn), child
// runs (in all and in depth) and dynamic compiles. A limit that is passed stops the run at once,
// with the status that says why. An interrupt becomes a pending input that resume() answers; the
// run then goes on from its checkpoint as the next attempt, with what the earlier attempts spent.
//
// Nothing but a version the catalog admitted for the caller's owner scope runs. A runtime being
// destroyed cancels its unfinished runs and waits for them to end: every handle has its result
// (Cancelled for the runs it stopped) once the destructor returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/json.hpp"
#include "brindlax/program/program_activation.hpp"
#include "brindlax/program/program_catalog.hpp"
#include "brindlax/program/program_result.hpp"
#include "brindlax/program/program_version.hpp"
#include "brindlax/program/run_budget.hpp"
#include "brindlax/program/transition_store.hpp"

namespace asio {
class thread_pool;
}

namespace qarn {
class NativeArchive;
}

namespace brindlax::program {

namespace detail {
class RunAttempt;
class RuntimeCore;
}  // namespace detail

// Hears every transition of the runs it is given to, on the runtime's threads, after the
// transition store has it. What it throws is dropped: it cannot change a run.
class ProgramEventSink {
  public:
    virtual ~ProgramEventSink() = default;
    virtual void on_transition(const ProgramTransition& transition) = 0;
};

// A run of a given version.
struct ProgramInvocation {
    json input;  // an object of the entry core's channel values, or null
    RunBudget budget;
    std::string trace_id;
    std::string run_id;        // empty: a fresh one
    std::string operation_id;  // empty: the run id
    std::string caller;
    std::string parent_run_id;
};

// A run of the scope's active version.
struct RunInvocation {
    std::uint32_t schema_version = 1;  // of this record; only 1 is read
    std::string owner_scope;
    std::string caller;      // who starts the run, a label
    std::string version_id;  // empty: whichever is active; else it must be the active one
    std::string run_id;
    std::string parent_run_id;
    RunBudget budget;
    json input;
    std::uint64_t attempt = 1;  // only 1: a new run's first attempt
    std::string operation_id;
    std::string trace_id;
    // When set, the run starts only while the activation has this generation, or this id.
    std::optional<std::uint64_t> expected_generation;
    std::optional<std::string> expected_activation_id;
};

// The answer to an interrupted run's pending input.
struct ProgramResume {
    json value;
    std::string trace_id;
    std::shared_ptr<ProgramEventSink> events;  // hears this attempt's transitions; may be empty
    std::string pending_id;                    // the pending input's call id; empty: whichever
};

// One attempt of a run, as its starter sees it. Copies share the attempt; a handle stays valid
// after its runtime is gone.
class ProgramHandle {
  public:
    const std::string& run_id() const;
    const std::string& program_version_id() const;
    std::uint64_t attempt() const;
    // Asks the run to stop and returns at once. True when the attempt was still going and no
    // stop had been asked of it before.
    bool cancel();
    // Blocks until the attempt has its result. Meanwhile the calling thread runs the attempt's
    // work that no scheduler thread has taken, so a short run needs no hand-off to one.
    ProgramResult wait() const;
    // As wait(), for at most `timeout`: true when the attempt has its result (wait() then returns
    // it at once). The work left when it returns goes to the scheduler threads, so a caller may
    // wait in slices and look at something else in between (a signal) without stalling the run.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // The result, when there is one already; never blocks.
    std::optional<ProgramResult> try_result() const;

  private:
    friend class detail::RuntimeCore;
    explicit ProgramHandle(std::shared_ptr<detail::RunAttempt> attempt)
        : attempt_(std::move(attempt)) {}
    std::shared_ptr<detail::RunAttempt> attempt_;
};

struct RuntimeConfig {
    std::shared_ptr<ProgramCatalog> catalog;
    std::shared_ptr<graph::CheckpointStore> checkpoint_store;
    std::shared_ptr<ProgramEventSink> event_sink;  // hears every run's transitions; may be empty
    std::shared_ptr<ProgramTransitionStore> transition_store;
    std::uint64_t scheduler_threads = 1;  // 1 to 1024
    // What the cores' node factories are given: the provider, model, instructions and tools of
    // the built-in model and tool nodes.
    graph::NodeContext node_context;
    // Where the runs keep the native messages their nodes wrote; may be empty.
    std::shared_ptr<qarn::NativeArchive> native_history_archive;
    // Makes the pool of `scheduler_threads` threads the runs execute on (a caller's own threads,
    // for example ones that keep state for the nodes they run); empty: a plain asio pool.
    std::function<std::shared_ptr<asio::thread_pool>(std::size_t)> make_scheduler_pool;
};

// Who takes a new attempt's work until someone waits for it.
enum class RunDriver {
    Scheduler,  // the runtime's scheduler threads
    // The caller, which waits for the handle at once (wait or wait_for) and runs the work on its
    // own thread; it must, since until then no scheduler thread takes the attempt's first step.
    Caller,
};

class ProgramRuntime {
  public:
    // Refuses (std::invalid_argument) a configuration without a catalog, a checkpoint store or
    // a transition store, and a scheduler thread count outside 1 to 1024.
    explicit ProgramRuntime(RuntimeConfig config);
    ProgramRuntime(const ProgramRuntime&) = delete;
    ProgramRuntime& operator=(const ProgramRuntime&) = delete;
    // Cancels every unfinished run, waits until each has its result, then stops the threads.
    // Destroyed on one of its own threads (by a node of one of its runs), it cannot wait: it
    // cancels the runs and keeps its threads to the end of the process.
    ~ProgramRuntime();

    // Runs the version to its result, on the calling thread as far as it can (ProgramHandle::
    // wait). Refuses (std::invalid_argument) a version the catalog did
    // not admit for the scope, an input that is neither null nor an object of the entry core's
    // channels, and a run id already used in the scope.
    ProgramResult run(std::string_view owner_scope, const ProgramVersion& version,
                      ProgramInvocation invocation);
    // Refuses (std::logic_error) a caller that could not wait for a run to end: a thread of the
    // runtime's own, which the run needs. run() checks it before it starts anything.
    void check_caller_can_wait() const;
    // As run(), returning as soon as the run has started.
    ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version,
                        ProgramInvocation invocation, RunDriver driver = RunDriver::Scheduler);
    // Starts the scope's active version. Refuses (std::invalid_argument) a scope without an
    // activation, and an invocation whose expectations of it do not hold.
    std::pair<ProgramActivation, ProgramHandle> start_active(
        RunInvocation invocation, std::shared_ptr<ProgramEventSink> events);
    // Starts the next attempt of an interrupted run, answering its pending input. Refuses
    // (std::invalid_argument) a run the scope does not have, a run that did not end
    // interrupted, a pending id that is not the run's and a pending input that has expired;
    // (std::logic_error) a run whose attempt is still going.
    ProgramHandle resume(std::string_view owner_scope, std::string_view run_id,
                         ProgramResume resume);

  private:
    std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace brindlax::program
