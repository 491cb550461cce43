/*
 * Runs admitted programs on a scheduler thread pool. start() makes a RunMeter, a RunAttempt handle
 * and an ActiveRun, records a Started or Resumed transition, and spawns execute(). execute() runs
 * the entry core's graph engine and ends in finish(), which records the Ended transition, removes
 * the run from the active map and settles the attempt. Every node the registry makes is wrapped in
 * a MeteredNode, which finds its run by run id, counts the execution and notes pauses and
 * failures; the program commands start child runs through ProgramChildRuns. Engines are cached by
 * core generation for the whole runtime and by definition digest within each run.
 */
#include "runtime_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/run_result.hpp"
#include "brindlax/program/command_nodes.hpp"
#include "core_registry.hpp"

namespace brindlax::program::detail {
namespace {

constexpr std::uint64_t kMaxSchedulerThreads = 1024;

// A config without its catalog or either store, or with a thread count outside 1..1024, throws
// std::invalid_argument. This runs in the member initializer, so no pool is made for a refused
// config.
RuntimeConfig checked(RuntimeConfig config) {
    if (!config.catalog || !config.checkpoint_store || !config.transition_store) {
        throw std::invalid_argument(
            "RuntimeConfig needs a catalog, a checkpoint store and a transition store");
    }
    if (config.scheduler_threads < 1 || config.scheduler_threads > kMaxSchedulerThreads) {
        throw std::invalid_argument("scheduler_threads must be from 1 to " +
                                    std::to_string(kMaxSchedulerThreads) + ", not " +
                                    std::to_string(config.scheduler_threads));
    }
    return config;
}

// Uses the config's pool factory when one is set; a factory that returns null is refused.
std::shared_ptr<asio::thread_pool> scheduler_pool(const RuntimeConfig& config) {
    if (!config.make_scheduler_pool) {
        return std::make_shared<asio::thread_pool>(config.scheduler_threads);
    }
    auto pool = config.make_scheduler_pool(config.scheduler_threads);
    if (!pool) throw std::invalid_argument("RuntimeConfig: make_scheduler_pool made no pool");
    return pool;
}

// A node of a program's core, counted against its run's limits: every execution is a program
// operation, an executable's execution waits for its turn under the concurrency limit, and what
// it ends with is noted for the run's result.
class MeteredNode final : public graph::GraphNode {
  public:
    // takes_slot is false for the program command nodes, as the wrap in the constructor decides.
    MeteredNode(std::string name, std::unique_ptr<graph::GraphNode> node, bool takes_slot,
                RuntimeCore& runtime)
        : name_(std::move(name)),
          node_(std::move(node)),
          takes_slot_(takes_slot),
          runtime_(runtime) {}

    // Finds the run through the context's run id on each execution, so one node instance can serve
    // any run. The operation is counted before a slot is taken, and the stop is checked again
    // after the wait because the attempt may have stopped while waiting. The slot is held until
    // this coroutine returns, across the inner execute.
    asio::awaitable<graph::NodeResult> execute(graph::NodeInput input) override {
        const std::shared_ptr<ActiveRun> run = runtime_.active(input.ctx.run_id);
        RunMeter& meter = run->meter();
        meter.count_operation();
        std::optional<RunMeter::Slot> slot;
        if (takes_slot_) slot.emplace(co_await meter.take_slot());
        meter.throw_if_stopped("before a node ran");

        const std::string& thread = input.ctx.thread_id;
        const std::string& node = name_;
        // For example, thread "r1", node "sum" and step 3 give the operation id "r1/sum@3".
        const std::string operation = thread + "/" + node + "@" + std::to_string(input.ctx.step);
        graph::NodeResult result;
        try {
            result = co_await node_->execute(input);
        } catch (const graph::NodeInterrupt&) {
            run->note_pause(thread, node, {run->core_of(thread).core, node, operation});
            throw;
        } catch (...) {
            run->note_failure(node, operation);
            throw;
        }
        // Only executions that completed reach the trace and the token check.
        meter.record(run->core_of(thread).core + "/" + node);
        meter.check_tokens();
        co_return result;
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::unique_ptr<graph::GraphNode> node_;
    bool takes_slot_;
    RuntimeCore& runtime_;
};

// An interrupt value {"command":"ask"} gives the reason "ask"; any other value gives "interrupt".
std::string interrupt_reason(const json& value) {
    if (value.is_object() && value.contains("command") && value["command"].is_string()) {
        return value["command"].get<std::string>();
    }
    return "interrupt";
}

// Removes the engine's marker key from an object output; other outputs pass through unchanged.
json child_output(json output) {
    if (output.is_object()) output.erase(graph::MARKER_KEY);
    return output;
}

// The child runs of the program commands: the program's other cores, and definitions compiled
// while the run goes, each a graph run of its own under a thread below its caller's.
class ProgramChildRuns final : public ChildRuns {
  public:
    explicit ProgramChildRuns(RuntimeCore& runtime) : runtime_(runtime) {}

    asio::awaitable<json> run_graph(const std::string& graph, json input, ChildCall call) override {
        const auto run = runtime_.active(call.parent.ctx.run_id);
        auto engine = runtime_.core_engine(run->plan().program, graph);
        co_return co_await run_child(run, graph, std::move(engine), std::move(input), call);
    }

    // A dynamic compile is counted only when the child starts, since a resume does not compile it
    // again. The child core is named by the definition's string "name", or "definition" when there
    // is none.
    asio::awaitable<json> run_definition(json definition, json input, ChildCall call) override {
        const auto run = runtime_.active(call.parent.ctx.run_id);
        // A resumed child was compiled when it started.
        if (!call.answer) run->meter().count_dynamic_compile();
        auto engine = runtime_.dynamic_engine(*run, definition);
        const json name = definition.is_object() ? definition.value("name", json()) : json();
        const std::string core = name.is_string() ? name.get<std::string>() : "definition";
        co_return co_await run_child(run, core, std::move(engine), std::move(input), call);
    }

  private:
    // The child thread extends the parent's: parent thread "r1" calling through node "call" at
    // step 2 gives "r1/call@2". A resume looks up the latest checkpoint of that thread name, so
    // the parent's thread, node and step must match those of the call that started the child. The
    // child's depth is one more than its caller's core.
    asio::awaitable<json> run_child(std::shared_ptr<ActiveRun> run, std::string core,
                                    std::shared_ptr<graph::GraphEngine> engine, json input,
                                    const ChildCall& call) {
        const graph::RunContext& parent = call.parent.ctx;
        const std::string thread =
            parent.thread_id + "/" + call.node + "@" + std::to_string(parent.step);
        const std::uint32_t depth = run->core_of(parent.thread_id).depth + 1;
        // Counted only when the child starts, so a resume of the child does not count it again.
        if (!call.answer) run->meter().count_child(depth);
        // Registered before the engine runs, because the child's MeteredNodes call core_of on this
        // thread.
        run->enter_core(thread, {core, depth});

        graph::RunConfig config = runtime_.core_config(*run, thread, std::move(input));
        graph::RunMetadata metadata = runtime_.core_metadata(*run);
        graph::RunResult result;
        if (call.answer) {
            const auto checkpoint = runtime_.config().checkpoint_store->load_latest(thread);
            // Resuming needs the child thread's latest checkpoint. Without one, the call throws
            // std::logic_error.
            if (!checkpoint) {
                throw std::logic_error("The child run of node '" + call.node +
                                       "' left no checkpoint to resume");
            }
            std::string checkpoint_id = checkpoint->id;
            json answer = *call.answer;
            result = co_await engine->resume_from_async(std::move(config), std::move(checkpoint_id),
                                                        std::move(answer), std::move(metadata));
        } else {
            result = co_await engine->run_async(std::move(config), std::move(metadata));
        }
        // On an interrupt, the pause that the child's own nodes noted under this thread is carried
        // up; otherwise a pause names the child core and its interrupting node with no operation.
        // It is noted under the parent's thread and node, so the pause can be followed down
        // through nested children, and the rethrown interrupt carries the child's value.
        if (result.interrupted) {
            PausedNode innermost =
                run->paused(thread, result.interrupt_node)
                    .value_or(PausedNode{core, result.interrupt_node, std::string()});
            run->note_pause(parent.thread_id, call.node, std::move(innermost));
            throw graph::NodeInterrupt(interrupt_reason(result.interrupt_value),
                                       result.interrupt_value)
                .keep_answer_out_of_messages();
        }
        co_return child_output(std::move(result.output));
    }

    RuntimeCore& runtime_;
};

constexpr const char* kWaitOnOwnThread =
    "A program run cannot be waited for on one of its runtime's own scheduler threads: the "
    "wait would hold the very thread the run needs. From a node, start the run and return, or "
    "use another host";

// The reason given to every active run when the runtime closes, witnessed {"by":"runtime"}.
StopReason closed_reason() {
    return {ProgramTerminalStatus::Cancelled,
            "cancelled",
            "the run was cancelled: its runtime was closed",
            {{"by", "runtime"}}};
}

}  // namespace

// Returns a reference into the bundle's program JSON, read as its string "entry".
const std::string& RunPlan::entry_core() const {
    return program.bundle.data().program["entry"].get_ref<const std::string&>();
}

// process_ is the process id at construction; refuse_forked compares the current one with it.
RunAttempt::RunAttempt(std::string run_id, std::string version_id, std::uint64_t attempt,
                       std::shared_ptr<RunMeter> meter, std::weak_ptr<asio::thread_pool> pool,
                       RunDriver driver)
    : run_id_(std::move(run_id)),
      version_id_(std::move(version_id)),
      attempt_(attempt),
      pool_(pool),
      process_(::getpid()),
      work_(std::make_shared<AttemptWork>(std::move(pool), driver == RunDriver::Caller)),
      meter_(std::move(meter)) {}

// A wait from one of the pool's own threads is refused. The pool is held weakly, so a destroyed
// pool skips this check.
void RunAttempt::refuse_own_thread() const {
    const auto pool = pool_.lock();
    if (pool && runs_work_of(*pool)) throw std::logic_error(kWaitOnOwnThread);
}

void RunAttempt::refuse_forked() const {
    if (::getpid() != process_) {
        throw std::logic_error("Run '" + run_id_ +
                               "' goes on in the process this one was forked from; it has no "
                               "result to wait for here");
    }
}

// A settled attempt, or one whose meter is already released, cannot be cancelled. The call returns
// true only when this reason won in stop().
bool RunAttempt::cancel() {
    std::lock_guard lock(mutex_);
    if (result_ || !meter_) return false;
    return meter_->stop({ProgramTerminalStatus::Cancelled,
                         "cancelled",
                         "the run was cancelled",
                         {{"by", "handle"}}});
}

// Only the first result counts. The meter is moved out under the lock and destroyed when the local
// goes, after the lock is released. has_result_ is stored with release, pairing with the acquire
// loads in wait and wait_for.
void RunAttempt::settle(ProgramResult result) {
    std::shared_ptr<RunMeter> meter;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        result_ = std::move(result);
        meter = std::move(meter_);
        has_result_.store(true, std::memory_order_release);
    }
    work_->wake();
}

// The thread check comes first on every call. The fork check comes only when no result is there
// yet, so a forked child can still read a result settled before the fork.
ProgramResult RunAttempt::wait() const {
    refuse_own_thread();
    if (auto result = try_result()) return *std::move(result);
    refuse_forked();
    work_->drive([this] { return has_result_.load(std::memory_order_acquire); }, std::nullopt);
    return *try_result();
}

// Returns false when the timeout passes with no result.
bool RunAttempt::wait_for(std::chrono::milliseconds timeout) const {
    refuse_own_thread();
    if (has_result_.load(std::memory_order_acquire)) return true;
    refuse_forked();
    return work_->drive([this] { return has_result_.load(std::memory_order_acquire); },
                        std::chrono::steady_clock::now() + timeout);
}

std::optional<ProgramResult> RunAttempt::try_result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

// insert_or_assign: entering a thread again, as a resumed child does, replaces its core record.
void ActiveRun::enter_core(const std::string& thread, CoreRun core) {
    std::lock_guard lock(mutex_);
    cores_.insert_or_assign(thread, std::move(core));
}

CoreRun ActiveRun::core_of(const std::string& thread) const {
    std::lock_guard lock(mutex_);
    const auto found = cores_.find(thread);
    if (found == cores_.end()) {
        throw std::logic_error("No core run of program run '" + plan_.run_id + "' has thread '" +
                               thread + "'");
    }
    return found->second;
}

// Keyed by the thread and the node, joined by a newline. The first pause noted for a key wins.
void ActiveRun::note_pause(const std::string& thread, const std::string& node, PausedNode paused) {
    std::lock_guard lock(mutex_);
    paused_.try_emplace(thread + "\n" + node, std::move(paused));
}

std::optional<PausedNode> ActiveRun::paused(const std::string& thread,
                                            const std::string& node) const {
    std::lock_guard lock(mutex_);
    const auto found = paused_.find(thread + "\n" + node);
    if (found == paused_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> ActiveRun::threads() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> threads;
    for (const auto& [thread, core] : cores_) threads.push_back(thread);
    return threads;
}

// Keeps only the latest failed operation of each node name.
void ActiveRun::note_failure(const std::string& node, std::string operation_id) {
    std::lock_guard lock(mutex_);
    failed_.insert_or_assign(node, std::move(operation_id));
}

std::string ActiveRun::failed_operation(const std::string& node) const {
    std::lock_guard lock(mutex_);
    const auto found = failed_.find(node);
    return found == failed_.end() ? std::string() : found->second;
}

std::shared_ptr<graph::GraphEngine> ActiveRun::dynamic_engine(const std::string& digest) const {
    std::lock_guard lock(mutex_);
    const auto found = dynamic_engines_.find(digest);
    return found == dynamic_engines_.end() ? nullptr : found->second;
}

// try_emplace keeps the first engine kept for a digest.
void ActiveRun::keep_dynamic_engine(const std::string& digest,
                                    std::shared_ptr<graph::GraphEngine> engine) {
    std::lock_guard lock(mutex_);
    dynamic_engines_.try_emplace(digest, std::move(engine));
}

CallerContext ActiveRun::caller_context() const {
    std::lock_guard lock(mutex_);
    return caller_context_;
}

// The context is moved into a local declared before the lock, so it is destroyed after the lock is
// released.
void ActiveRun::release_caller_context() {
    CallerContext released;  // let go of after the lock
    std::lock_guard lock(mutex_);
    released = std::move(caller_context_);
}

// Every node factory in the core registry is wrapped by metered(), so each node it makes is a
// MeteredNode. The children object is handed to core_registry, which the program commands reach
// for their child runs.
RuntimeCore::RuntimeCore(RuntimeConfig config)
    : config_(checked(std::move(config))), pool_(scheduler_pool(config_)), process_(::getpid()) {
    auto children = std::make_shared<ProgramChildRuns>(*this);
    const auto wrap = [this](graph::NodeFactoryFunction factory, const std::string& type) {
        // The commands wait on people and child runs, which take turns of their own.
        return metered(std::move(factory), !command_node_types(nullptr).contains(type));
    };
    registry_ = std::make_shared<graph::GraphRegistry>(
        core_registry(config_.catalog->registry(), std::move(children), wrap));
}

RuntimeCore::~RuntimeCore() { close(); }

// The wrapper captures this runtime. A factory that returns null has its result passed through
// unwrapped.
graph::NodeFactoryFunction RuntimeCore::metered(graph::NodeFactoryFunction factory,
                                                bool takes_slot) {
    return [this, factory = std::move(factory), takes_slot](
               const std::string& name, const json& config,
               const graph::NodeContext& context) -> std::unique_ptr<graph::GraphNode> {
        auto node = factory(name, config, context);
        if (!node) return node;
        return std::make_unique<MeteredNode>(name, std::move(node), takes_slot, *this);
    };
}

// Earlier spending is rebuilt from the previous result: its usage directly, and each count as its
// limit minus what was left. For example, max_total_children 10 with 4 left gives 6 children
// before; a limit of 0 leaves 0, so its count comes out 0. The run is registered, and the
// coroutine counted, under the lock before spawning, so close() waits for it. A closing runtime or
// a run id already active throws std::logic_error.
ProgramHandle RuntimeCore::start(RunPlan plan, RunDriver driver) {
    check_not_forked();
    Spending before;
    if (plan.previous) {
        const RunBudget& limits = plan.limits;
        const RunBudget left = plan.previous->remaining_budget();
        before.usage = plan.previous->usage();
        before.children = limits.max_total_children - left.max_total_children;
        before.dynamic_compiles = limits.max_dynamic_compiles - left.max_dynamic_compiles;
        before.child_depth = limits.max_child_depth - left.max_child_depth;
    }
    auto meter = std::make_shared<RunMeter>(plan.limits, before, pool_->get_executor());
    auto attempt = std::make_shared<RunAttempt>(plan.run_id, plan.program.version.id(),
                                                plan.attempt, meter, pool_, driver);
    auto run =
        std::make_shared<ActiveRun>(std::move(plan), current_caller_context(), meter, attempt);
    {
        std::lock_guard lock(mutex_);
        if (closing_) throw std::logic_error("The program runtime is shutting down");
        if (!active_.try_emplace(run->plan().run_id, run).second) {
            throw std::logic_error("Run '" + run->plan().run_id + "' is already running");
        }
        ++coroutines_;
    }
    const RunPlan& started = run->plan();
    ProgramTransition transition;
    transition.kind =
        started.previous ? ProgramTransitionKind::Resumed : ProgramTransitionKind::Started;
    record(started, std::move(transition));
    // The completion handler finishes the run only when an exception escaped execute(). It drops
    // its reference to the run before taking the lock.
    asio::co_spawn(AttemptExecutor(*pool_, attempt->work()), execute(run),
                   [this, run](std::exception_ptr error) mutable {
                       // execute() settles the attempt itself; this is for what it could not.
                       if (error)
                           finish(run, attempt_result(*run, {std::nullopt, error, {}},
                                                      *config_.checkpoint_store, {}));
                       run.reset();
                       // Under the lock: close() may destroy this runtime once it is released.
                       std::lock_guard lock(mutex_);
                       --coroutines_;
                       idle_.notify_all();
                   });
    return ProgramHandle(std::move(attempt));
}

bool RuntimeCore::is_active(std::string_view run_id) const {
    std::lock_guard lock(mutex_);
    return active_.find(run_id) != active_.end();
}

std::shared_ptr<ActiveRun> RuntimeCore::active(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    const auto found = active_.find(run_id);
    if (found == active_.end()) {
        throw std::logic_error("No attempt of program run '" + run_id + "' is going");
    }
    return found->second;
}

// Cached by version id and core name. The generation is computed from the registry fingerprint,
// the compiler build id and the core's definition hash. The lock is not held during the scan, so
// two callers may both compute; try_emplace keeps the first value. An unknown core throws
// std::invalid_argument.
std::string RuntimeCore::core_generation(const AdmittedProgram& program,
                                         const std::string& core) const {
    const std::string key = program.version.id() + "\n" + core;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = generations_.find(key); found != generations_.end()) {
            return found->second;
        }
    }
    for (const auto& sealed : program.bundle.sealed_core_definitions()) {
        if (sealed.name == core) {
            std::string generation = core_generation_id(program.version.data().registry_fingerprint,
                                                        program.version.data().compiler_build_id,
                                                        sealed.definition_hash);
            std::lock_guard lock(mutex_);
            return generations_.try_emplace(key, std::move(generation)).first->second;
        }
    }
    throw std::invalid_argument("The program has no core '" + core + "'");
}

std::shared_ptr<graph::GraphEngine> RuntimeCore::core_engine(const AdmittedProgram& program,
                                                             const std::string& core) {
    return core_engine(program, core, core_generation(program, core));
}

// Cached by generation for the whole runtime. Two callers may both build an engine; try_emplace
// keeps the first one and both callers return it.
std::shared_ptr<graph::GraphEngine> RuntimeCore::core_engine(const AdmittedProgram& program,
                                                             const std::string& core,
                                                             const std::string& generation) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = engines_.find(generation); found != engines_.end()) {
            return found->second;
        }
    }
    const auto& cores = program.bundle.sealed_core_definitions();
    const auto sealed = std::find_if(cores.begin(), cores.end(),
                                     [&](const SealedCoreDefinition& c) { return c.name == core; });
    // Built without the lock: node factories implemented in Python take the GIL.
    std::shared_ptr<graph::GraphEngine> engine = build_engine(sealed->definition);
    std::lock_guard lock(mutex_);
    return engines_.try_emplace(generation, std::move(engine)).first->second;
}

// Cached per run by canonical digest, so a definition compiled twice in one run reuses its engine.
// A definition that names a node type the catalog's registry lacks is refused before it is built.
std::shared_ptr<graph::GraphEngine> RuntimeCore::dynamic_engine(ActiveRun& run,
                                                                const json& definition) {
    const std::string digest = canonical_digest(definition);
    if (auto kept = run.dynamic_engine(digest)) return kept;
    if (auto foreign = foreign_node_type(definition, config_.catalog->registry())) {
        throw std::invalid_argument("The definition uses node type '" + *foreign +
                                    "', which the program's registry does not hold");
    }
    std::shared_ptr<graph::GraphEngine> engine = build_engine(definition);
    run.keep_dynamic_engine(digest, engine);
    return engine;
}

// A core's tasks run where its run does, on the attempt's executor: a lone task on the thread
// that runs the step, and the tasks of a step that run at once spread over the scheduler threads.
std::shared_ptr<graph::GraphEngine> RuntimeCore::build_engine(const json& definition) const {
    return graph::GraphEngine::build(definition, {config_.node_context, config_.checkpoint_store},
                                     {registry_});
}

graph::RunConfig RuntimeCore::core_config(const ActiveRun& run, std::string thread,
                                          json input) const {
    graph::RunConfig config;
    config.thread_id = std::move(thread);
    config.input = std::move(input);
    // The run's own limit on core steps is the one that counts (RunMeter::count_step).
    config.max_steps = std::numeric_limits<std::int32_t>::max();
    config.cancel_token = run.meter().cancel_token();
    config.usage = run.meter().provider_usage();
    // Read from the meter when the config is made, so each core run gets what was left of the
    // tokens then.
    config.model_token_budget = run.meter().model_token_ceiling();
    config.native_history_archive = config_.native_history_archive;
    return config;
}

graph::RunMetadata RuntimeCore::core_metadata(const ActiveRun& run) const {
    graph::RunMetadata metadata;
    metadata.deadline = run.meter().deadline();
    metadata.trace_id = run.plan().trace_id;
    metadata.run_id = run.plan().run_id;
    metadata.owner_scope = run.plan().owner_scope;
    metadata.caller_context = run.caller_context();
    // Captures the meter through a shared pointer, so the callback keeps the meter alive.
    metadata.before_step = [meter = run.shared_meter()](std::int64_t) { meter->count_step(); };
    // A child run goes on the strand of the node that runs it: its tasks go to the attempt.
    metadata.task_executor = AttemptExecutor(*pool_, run.attempt()->work());
    return metadata;
}

// The timer stops the run through its own meter copy; cancelling the timer gives its handler an
// error, and the handler then does nothing. When the generation cannot be computed, generation
// stays empty and run_entry calls the two-argument core_engine, which throws again inside
// run_entry's try, so the failure lands in CoreEnd.
asio::awaitable<void> RuntimeCore::execute(std::shared_ptr<ActiveRun> run) {
    RunMeter& meter = run->meter();
    std::optional<asio::steady_timer> timer;
    if (meter.deadline()) {
        timer.emplace(pool_->get_executor(), *meter.deadline());
        timer->async_wait([meter = run->shared_meter()](asio::error_code error) {
            if (!error) meter->stop(timed_out_reason(meter->limits().wall_time_ms));
        });
    }
    std::string generation;
    try {
        generation = core_generation(run->plan().program, run->plan().entry_core());
    } catch (const std::exception&) {
        // The admitted bundle names its entry among its cores; run_entry says what is wrong.
    }
    CoreEnd end = co_await run_entry(run, generation);
    if (timer) timer->cancel();
    finish(run, attempt_result(*run, end, *config_.checkpoint_store, generation));
}

// Every exception becomes end.failure. When there is an answer but no resumable checkpoint, end
// has neither a result nor a failure, only the reason in end.incompatible.
asio::awaitable<CoreEnd> RuntimeCore::run_entry(const std::shared_ptr<ActiveRun>& run,
                                                const std::string& generation) {
    const RunPlan& plan = run->plan();
    CoreEnd end;
    try {
        auto engine = generation.empty() ? core_engine(plan.program, plan.entry_core())
                                         : core_engine(plan.program, plan.entry_core(), generation);
        const std::string thread = plan.entry_thread();
        run->enter_core(thread, {plan.entry_core(), 0});
        graph::RunConfig config = core_config(*run, thread, plan.input);
        graph::RunMetadata metadata = core_metadata(*run);
        if (!plan.answer) {
            end.result = co_await engine->run_async(std::move(config), std::move(metadata));
        } else if (auto checkpoint = resumable_checkpoint(*run, end.incompatible)) {
            json answer = *plan.answer;
            end.result = co_await engine->resume_from_async(
                std::move(config), std::move(*checkpoint), std::move(answer), std::move(metadata));
        }
    } catch (...) {
        end.failure = std::current_exception();
    }
    co_return end;
}

// The entry core's checkpoint that the run's last result stands at, when this runtime can go on
// from it: the same checkpoint, of the same core generation, in the schema this engine reads.
std::optional<std::string> RuntimeCore::resumable_checkpoint(const ActiveRun& run,
                                                             std::string& incompatible) const {
    const RunPlan& plan = run.plan();
    const auto latest = config_.checkpoint_store->load_latest(plan.entry_thread());
    const auto expected = plan.previous ? plan.previous->checkpoint() : std::nullopt;
    if (!latest || !expected) {
        incompatible = "the run's checkpoint is gone";
    } else if (latest->id != expected->checkpoint_id) {
        incompatible =
            "the run's thread has moved on from checkpoint '" + expected->checkpoint_id + "'";
    } else if (latest->schema_version != graph::kCheckpointSchemaVersion) {
        incompatible = "the run's checkpoint has schema version " +
                       std::to_string(latest->schema_version) + ", not " +
                       std::to_string(graph::kCheckpointSchemaVersion);
    } else if (expected->core_generation_id != core_generation(plan.program, plan.entry_core())) {
        incompatible = "the run's checkpoint was made by another generation of its core";
    } else {
        return latest->id;
    }
    return std::nullopt;
}

// The Ended transition is recorded first. An interrupted run is not retired, so it stays out of
// the ended list. The run then leaves active_ and waiters are notified, the caller context is
// released, and settling wakes whoever waits on the handle.
void RuntimeCore::finish(const std::shared_ptr<ActiveRun>& run, ProgramResult result) {
    const RunPlan& plan = run->plan();
    ProgramTransition transition;
    transition.kind = ProgramTransitionKind::Ended;
    transition.result = result;
    record(plan, std::move(transition));
    // Before the run leaves the active ones: close() returns once none is left, and the pool
    // need not wait for the threads it was given.
    if (result.status() != ProgramTerminalStatus::Interrupted) retire(*run);
    {
        std::lock_guard lock(mutex_);
        active_.erase(plan.run_id);
    }
    idle_.notify_all();
    run->release_caller_context();
    run->attempt()->settle(std::move(result));
}

// Keeps the last kEndedRunsKept ended runs. Each run pushed out of that number has its transitions
// forgotten and every one of its threads' checkpoints deleted, outside the lock and with errors
// ignored.
void RuntimeCore::retire(const ActiveRun& run) {
    std::vector<EndedRun> forgotten;
    {
        std::lock_guard lock(mutex_);
        ended_.push_back({run.plan().owner_scope, run.plan().run_id, run.threads()});
        while (ended_.size() > kEndedRunsKept) {
            forgotten.push_back(std::move(ended_.front()));
            ended_.pop_front();
        }
    }
    // The stores may be slow or fail; neither may touch the run's result, which is settled.
    for (const EndedRun& ended : forgotten) {
        try {
            config_.transition_store->forget(ended.owner_scope, ended.run_id);
            for (const auto& thread : ended.threads)
                config_.checkpoint_store->delete_thread(thread);
        } catch (...) {
        }
    }
}

// Fills the run's part of a transition, keeps it, and tells the run's sinks. Neither a failing
// store nor a failing sink may keep a run from its result.
void RuntimeCore::record(const RunPlan& plan, ProgramTransition transition) const {
    transition.owner_scope = plan.owner_scope;
    transition.run_id = plan.run_id;
    transition.program_version_id = plan.program.version.id();
    transition.attempt = plan.attempt;
    transition.operation_id = plan.operation_id;
    transition.trace_id = plan.trace_id;
    transition.caller = plan.caller;
    transition.parent_run_id = plan.parent_run_id;
    transition.limits = plan.limits;
    // The transition is timestamped when it is recorded, in Unix milliseconds.
    transition.at_unix_ms = now_unix_ms();
    try {
        config_.transition_store->append(transition);
    } catch (...) {
    }
    for (const auto& sink : plan.sinks) {
        try {
            sink->on_transition(transition);
        } catch (...) {
        }
    }
}

bool RuntimeCore::on_scheduler_thread() const { return runs_work_of(*pool_); }

void RuntimeCore::check_caller_can_wait() const {
    if (on_scheduler_thread()) throw std::logic_error(kWaitOnOwnThread);
}

void RuntimeCore::check_not_forked() const {
    if (::getpid() != process_) {
        throw std::runtime_error(
            "This program runtime's scheduler threads were made in the process this one was "
            "forked from, and they did not come along: make a new host in this process");
    }
}

// closing_ is set under the lock, so start() refuses new runs from then on. The runs are stopped
// outside the lock.
void RuntimeCore::stop_all() {
    std::vector<std::shared_ptr<ActiveRun>> running;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (const auto& [id, run] : active_) running.push_back(run);
    }
    for (const auto& run : running) run->meter().stop(closed_reason());
}

// Waits until active_ is empty and no spawned coroutine is left. finish() empties active_ before
// the completion handler decrements coroutines_, so both conditions are needed. Calling close()
// again, as the destructor does, finds nothing to wait for.
void RuntimeCore::close() {
    if (::getpid() != process_) {
        // Joining would wait for threads this process does not have.
        new std::shared_ptr<asio::thread_pool>(pool_);
        return;
    }
    stop_all();
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return active_.empty() && coroutines_ == 0; });
    }
    pool_->join();
}

}  // namespace brindlax::program::detail
