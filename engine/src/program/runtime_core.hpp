#pragma once

// The working of ProgramRuntime: the scheduler pool, the compiled cores, the runs while an
// attempt of them goes, and the attempt itself, from the entry core's graph run to its result.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attempt_work.hpp"
#include "brindlax/caller_context.hpp"
#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/program/program_runtime.hpp"
#include "run_meter.hpp"

namespace brindlax::program::detail {

inline std::uint64_t now_unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// What one attempt of a run is made of, settled before it starts.
struct RunPlan {
    explicit RunPlan(AdmittedProgram admitted) : program(std::move(admitted)) {}

    AdmittedProgram program;
    std::string owner_scope;
    std::string run_id;
    std::string operation_id;
    std::string trace_id;
    std::string caller;
    std::string parent_run_id;
    RunBudget limits;  // the run's, each narrowed by the policy's ceiling
    std::uint64_t attempt = 1;
    json input;                             // a new run's input
    std::optional<json> answer;             // a resumed run's answer to its pending input
    std::optional<ProgramResult> previous;  // the run's last result, when resuming
    std::vector<std::shared_ptr<ProgramEventSink>> sinks;

    const std::string& entry_core() const;
    // The thread of the entry core's graph run; a child's thread extends its parent's.
    std::string entry_thread() const { return run_id + "/" + entry_core(); }
};

// The state a ProgramHandle shares with the attempt it stands for.
class RunAttempt {
  public:
    // `pool` runs the attempt: waiting on one of its threads would wait for that very thread.
    RunAttempt(std::string run_id, std::string version_id, std::uint64_t attempt,
               std::shared_ptr<RunMeter> meter, std::weak_ptr<asio::thread_pool> pool,
               RunDriver driver);

    const std::string& run_id() const { return run_id_; }
    const std::string& version_id() const { return version_id_; }
    std::uint64_t attempt() const { return attempt_; }

    bool cancel();
    // The first result wins. The meter goes with it: it is bound to the runtime's threads.
    void settle(ProgramResult result);
    ProgramResult wait() const;
    bool wait_for(std::chrono::milliseconds timeout) const;
    std::optional<ProgramResult> try_result() const;
    const std::shared_ptr<AttemptWork>& work() const { return work_; }

  private:
    // Refuses (std::logic_error) a wait on a thread that runs the work of the attempt's runtime
    // (a node of one of its runs), also when the result is there: whether it is depends on
    // how fast the runtime's other threads were.
    void refuse_own_thread() const;
    // Refuses (std::logic_error) a wait that could never end: in a process forked from the one
    // whose threads run the attempt.
    void refuse_forked() const;

    const std::string run_id_;
    const std::string version_id_;
    const std::uint64_t attempt_;
    const std::weak_ptr<asio::thread_pool> pool_;
    const pid_t process_;
    const std::shared_ptr<AttemptWork> work_;

    // Set once result_ is: a waiter running the attempt's work reads it under the work's lock.
    std::atomic<bool> has_result_{false};
    mutable std::mutex mutex_;         // guards the members below
    std::shared_ptr<RunMeter> meter_;  // until settled
    std::optional<ProgramResult> result_;
};

// One core run of an attempt: which core, how deep below the entry.
struct CoreRun {
    std::string core;
    std::uint32_t depth = 0;
};

// The node that paused a run; for a child run's interrupt, the innermost one.
struct PausedNode {
    std::string core;
    std::string node;
    std::string operation_id;
};

// A run while one of its attempts goes: the plan, the meter, the handle's state, and what its
// core runs note on the way. Safe from several threads.
class ActiveRun {
  public:
    ActiveRun(RunPlan plan, CallerContext caller_context, std::shared_ptr<RunMeter> meter,
              std::shared_ptr<RunAttempt> attempt)
        : plan_(std::move(plan)),
          meter_(std::move(meter)),
          attempt_(std::move(attempt)),
          caller_context_(std::move(caller_context)) {}

    const RunPlan& plan() const { return plan_; }
    RunMeter& meter() const { return *meter_; }
    const std::shared_ptr<RunMeter>& shared_meter() const { return meter_; }
    const std::shared_ptr<RunAttempt>& attempt() const { return attempt_; }

    void enter_core(const std::string& thread, CoreRun core);
    CoreRun core_of(const std::string& thread) const;
    // Keeps the first node noted for the thread and node: a child's innermost node comes first.
    void note_pause(const std::string& thread, const std::string& node, PausedNode paused);
    std::optional<PausedNode> paused(const std::string& thread, const std::string& node) const;
    // The threads of the core runs this attempt entered.
    std::vector<std::string> threads() const;
    void note_failure(const std::string& node, std::string operation_id);
    std::string failed_operation(const std::string& node) const;
    std::shared_ptr<graph::GraphEngine> dynamic_engine(const std::string& digest) const;
    void keep_dynamic_engine(const std::string& digest, std::shared_ptr<graph::GraphEngine> engine);
    // What the starter of the run carries to its core runs: the one current where it started.
    CallerContext caller_context() const;
    // Lets go of it once the core runs are over, before the result is settled: a starter that
    // waits for the result still holds it then, and lets go of it last, on its own thread. (The
    // Python host's contexts take the GIL to go, which a starter holds once it has its result.)
    void release_caller_context();

  private:
    const RunPlan plan_;
    const std::shared_ptr<RunMeter> meter_;
    const std::shared_ptr<RunAttempt> attempt_;

    mutable std::mutex mutex_;                   // guards the members below
    std::map<std::string, CoreRun> cores_;       // by thread
    std::map<std::string, PausedNode> paused_;   // by thread and node
    std::map<std::string, std::string> failed_;  // node -> its last failed operation
    std::map<std::string, std::shared_ptr<graph::GraphEngine>> dynamic_engines_;  // by digest
    CallerContext caller_context_;
};

// How the entry core's graph run of an attempt ended.
struct CoreEnd {
    std::optional<graph::RunResult> result;
    std::exception_ptr failure;
    std::string incompatible;  // why the run's checkpoint cannot be resumed; empty when it can
};

class RuntimeCore {
  public:
    explicit RuntimeCore(RuntimeConfig config);
    ~RuntimeCore();

    const RuntimeConfig& config() const { return config_; }

    // Registers the run and starts its attempt, on the scheduler pool or for its caller to run.
    ProgramHandle start(RunPlan plan, RunDriver driver = RunDriver::Scheduler);
    bool is_active(std::string_view run_id) const;
    // The run that a node of a core run belongs to (RunContext::run_id).
    std::shared_ptr<ActiveRun> active(const std::string& run_id) const;

    // The compiled graph of one of the program's cores, built once per core generation.
    std::shared_ptr<graph::GraphEngine> core_engine(const AdmittedProgram& program,
                                                    const std::string& core);
    // The same, for the core's generation when it is known already.
    std::shared_ptr<graph::GraphEngine> core_engine(const AdmittedProgram& program,
                                                    const std::string& core,
                                                    const std::string& generation);
    // A definition compiled while the run goes, with the program's registry.
    std::shared_ptr<graph::GraphEngine> dynamic_engine(ActiveRun& run, const json& definition);
    std::string core_generation(const AdmittedProgram& program, const std::string& core) const;

    // How every core run of `run` is configured: its thread, its input, the attempt's token,
    // usage, limits and deadline.
    graph::RunConfig core_config(const ActiveRun& run, std::string thread, json input) const;
    graph::RunMetadata core_metadata(const ActiveRun& run) const;

    bool on_scheduler_thread() const;
    // Refuses (std::logic_error) to wait for a run on a scheduler thread, and (std::runtime_error)
    // to use the runtime in a process forked from the one that made it: its threads did not
    // come along.
    void check_caller_can_wait() const;
    void check_not_forked() const;
    // Asks every unfinished run to stop (Cancelled) and refuses new ones.
    void stop_all();
    // stop_all, then waits until every attempt has its result and the pool has stopped. In a
    // forked process it waits for nothing and leaves the pool, whose threads are not there.
    void close();

  private:
    asio::awaitable<void> execute(std::shared_ptr<ActiveRun> run);
    // `generation` is the entry core's; empty when it cannot be told.
    asio::awaitable<CoreEnd> run_entry(const std::shared_ptr<ActiveRun>& run,
                                       const std::string& generation);
    std::optional<std::string> resumable_checkpoint(const ActiveRun& run,
                                                    std::string& incompatible) const;
    void finish(const std::shared_ptr<ActiveRun>& run, ProgramResult result);
    // Keeps what a run that cannot be resumed left in the stores for the last kEndedRunsKept
    // such runs, and forgets the oldest beyond them.
    void retire(const ActiveRun& run);
    void record(const RunPlan& plan, ProgramTransition transition) const;
    graph::NodeFactoryFunction metered(graph::NodeFactoryFunction factory, bool takes_slot);
    std::shared_ptr<graph::GraphEngine> build_engine(const json& definition) const;

    // A run that ended without an interrupt: its checkpoint threads and transitions.
    struct EndedRun {
        std::string owner_scope;
        std::string run_id;
        std::vector<std::string> threads;
    };

    const RuntimeConfig config_;
    const std::shared_ptr<asio::thread_pool> pool_;
    const pid_t process_;  // the process whose threads the pool has
    std::shared_ptr<graph::GraphRegistry> registry_;

    mutable std::mutex mutex_;    // guards the members below
    std::deque<EndedRun> ended_;  // oldest first
    std::condition_variable idle_;
    bool closing_ = false;
    // Attempts whose coroutine has not ended. It may end after the attempt's result is settled,
    // on the thread of a caller that waited for it; what it holds needs the pool until then.
    std::size_t coroutines_ = 0;
    std::map<std::string, std::shared_ptr<ActiveRun>, std::less<>> active_;
    std::map<std::string, std::shared_ptr<graph::GraphEngine>> engines_;  // by core generation
    // The generation of each core of the versions run so far, by version id and core name.
    mutable std::map<std::string, std::string> generations_;
};

// How many runs that ended without an interrupt a runtime remembers: their transitions and
// checkpoints stay in its stores (resume() then says how they ended, and their run ids stay
// taken) until this many newer ones have ended.
inline constexpr std::size_t kEndedRunsKept = 256;

// The result of an attempt that ended as `end` says (attempt_result.cpp). Never throws: a result
// that cannot be sealed becomes a Failed one that says why.
ProgramResult attempt_result(const ActiveRun& run, const CoreEnd& end,
                             graph::CheckpointStore& store, const std::string& generation);

}  // namespace brindlax::program::detail
