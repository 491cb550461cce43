#include "brindlax/graph/graph_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "brindlax/graph/checkpoint_storage.hpp"
#include "brindlax/graph/node_names.hpp"
#include "brindlax/run_blocking.hpp"
#include "graph_run.hpp"
#include "router.hpp"
#include "run_point.hpp"
#include "thread_hold.hpp"

namespace brindlax::graph {
namespace {

void check_run_config(const RunConfig& config) {
    if (config.max_steps < 0)
        throw std::invalid_argument("RunConfig.max_steps must not be negative");
    storage::require_storable_text(config.request_id, "RunConfig.request_id");
}

// The hold of a run, taken with what the run reads of its thread: what a run that names its
// request needs to find the request's turn, or the latest checkpoint of one that continues the
// thread. Under the hold, no other attempt of the request saves its input meanwhile.
std::shared_ptr<ThreadHold> hold_for_run(const std::shared_ptr<CheckpointStore>& store,
                                         const std::string& thread_id,
                                         const std::string& request_id, bool reads_latest,
                                         RequestLookup& found) {
    if (!request_id.empty())
        return std::make_shared<ThreadHold>(store, thread_id, request_id, found);
    if (reads_latest) return std::make_shared<ThreadHold>(store, thread_id, found.latest);
    return std::make_shared<ThreadHold>(store, thread_id);
}

// Whether the thread's latest checkpoint belongs to the request's turn: its retry goes on with it.
bool request_is_latest(const RequestLookup& found, const std::string& request_id) {
    return found.latest && belongs_to_request(*found.latest, request_id);
}

template <class Record>
std::shared_ptr<Record> given_or_new(const std::shared_ptr<Record>& given) {
    return given ? given : std::make_shared<Record>();
}

// What the engine hands every run of it, copied under the engine's lock.
struct EngineAttachments {
    std::shared_ptr<Store> store;
    std::shared_ptr<ToolExecutionController> tool_execution_controller;
    ToolGate tool_gate;
    std::shared_ptr<HookRuntime> hook_runtime;
    std::shared_ptr<ProviderInterposition> provider_interposition;
};

// The records a run adds to: the caller's, or new ones. Made before the engine's lock is taken,
// since making a record's lock waits for a fork in progress, which waits for the engine's lock.
struct RunRecords {
    std::shared_ptr<UsageAccumulator> usage;
    std::shared_ptr<ProviderOutcomes> provider_outcomes;
};

RunContext make_run_context(const RunConfig& config, const RunMetadata& metadata,
                            EngineAttachments attachments, RunRecords records) {
    RunContext context;
    context.cancel_token = config.cancel_token;
    context.usage = std::move(records.usage);
    context.provider_outcomes = std::move(records.provider_outcomes);
    context.provider_loop_history = config.provider_loop_history;
    context.on_provider_event = config.on_provider_event;
    context.native_history_archive = config.native_history_archive;
    context.model_token_budget = config.model_token_budget;
    context.run_id = metadata.run_id;
    context.instance_id = Checkpoint::generate_id();
    // A run the caller did not name keeps its governed conversation under a name of its own.
    context.conversation_run_id = metadata.run_id.empty() ? context.instance_id : metadata.run_id;
    context.owner_scope = metadata.owner_scope;
    context.budget_cancel_token = metadata.budget_cancel_token;
    context.deadline = metadata.deadline;
    context.trace_id = metadata.trace_id;
    context.caller_context = metadata.caller_context;
    context.thread_id = config.thread_id;
    context.stream_mode = config.stream_mode;
    context.store = std::move(attachments.store);
    context.tool_execution_controller = std::move(attachments.tool_execution_controller);
    context.tool_gate = std::move(attachments.tool_gate);
    context.hook_runtime = std::move(attachments.hook_runtime);
    context.provider_interposition = std::move(attachments.provider_interposition);
    return context;
}

// The metadata of a run made now, on the starting thread: a run's coroutine starts later, and
// maybe elsewhere.
RunMetadata made_here(RunMetadata metadata) {
    if (!metadata.caller_context) metadata.caller_context = current_caller_context();
    return metadata;
}

void check_node(const CompiledGraph& graph, const std::string& node, const char* operation) {
    if (!graph.nodes.count(node)) {
        throw std::invalid_argument(std::string(operation) + ": the graph has no node '" + node +
                                    "'");
    }
}

}  // namespace

// Marks a thread as running on this engine for the life of one run: runs of one thread must not
// overlap, and the worker pool must not change under a run. Other engines and processes learn
// of the run from its ThreadHold, taken next. A forked child forgets the parent's runs,
// so a run that goes on in the child (it forked from inside a node) releases nothing there.
class GraphEngine::RunReservation {
  public:
    RunReservation(GraphEngine& engine, std::string thread_id)
        : engine_(engine), thread_id_(std::move(thread_id)), process_(::getpid()) {
        std::lock_guard lock(engine_.mutex_);
        if (!thread_id_.empty() && !engine_.running_threads_.insert(thread_id_).second)
            throw ThreadBusyError(thread_id_, "on this engine");
        ++engine_.running_count_;
    }
    RunReservation(const RunReservation&) = delete;
    RunReservation& operator=(const RunReservation&) = delete;
    ~RunReservation() {
        if (process_ != ::getpid()) return;
        std::lock_guard lock(engine_.mutex_);
        if (!thread_id_.empty()) engine_.running_threads_.erase(thread_id_);
        --engine_.running_count_;
    }

  private:
    GraphEngine& engine_;
    std::string thread_id_;
    const pid_t process_;  // the process whose runs counted this one
};

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition,
                                                  const NodeContext& context,
                                                  std::shared_ptr<CheckpointStore> store) {
    return build(definition, EngineConfig{context, std::move(store)}, EngineResources{});
}

std::unique_ptr<GraphEngine> GraphEngine::build(const json& definition, EngineConfig config,
                                                EngineResources resources) {
    const GraphRegistry registry = resources.registry
                                       ? GraphRegistry(*resources.registry)
                                       : GraphRegistry(GraphRegistry::Fallback::Global);
    CompiledGraph graph = GraphCompiler::compile(definition, config.node_context, registry);
    if (graph.has_errors()) throw GraphDefinitionError(std::move(graph.diagnostics));
    return std::unique_ptr<GraphEngine>(new GraphEngine(std::move(graph), std::move(config)));
}

GraphEngine::GraphEngine(CompiledGraph graph, EngineConfig config)
    : graph_(std::move(graph)), store_(std::move(config.checkpoint_store)) {}

GraphEngine::~GraphEngine() { abandon_pool_left_in_parent(); }

RunResult GraphEngine::run(const RunConfig& config) {
    return run_blocking(start_run(config, made_here(RunMetadata{}), EventCallback{}));
}

RunResult GraphEngine::run(const RunConfig& config, RunMetadata metadata) {
    return run_blocking(start_run(config, made_here(std::move(metadata)), EventCallback{}));
}

RunResult GraphEngine::run_stream(const RunConfig& config, EventCallback on_event) {
    return run_blocking(start_run(config, made_here(RunMetadata{}), std::move(on_event)));
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value,
                              const EventCallback& on_event) {
    RunConfig config;
    config.thread_id = thread_id;
    return run_blocking(resume_run(std::move(config), std::nullopt, resume_value, on_event,
                                   made_here(RunMetadata{})));
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json resume_value,
                                   EventCallback on_event, RunMetadata metadata,
                                   RunResources /*resources*/) {
    return run_blocking(resume_run(std::move(config), std::move(checkpoint_id),
                                   std::move(resume_value), std::move(on_event),
                                   made_here(std::move(metadata))));
}

// The awaitable twins only make the run's coroutine; it starts when first awaited.
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
    return start_run(std::move(config), made_here(RunMetadata{}), EventCallback{});
}

asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config, RunMetadata metadata) {
    return start_run(std::move(config), made_here(std::move(metadata)), EventCallback{});
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config, EventCallback on_event) {
    return start_run(std::move(config), made_here(RunMetadata{}), std::move(on_event));
}

asio::awaitable<RunResult> GraphEngine::resume_async(const std::string& thread_id,
                                                     const json& resume_value,
                                                     const EventCallback& on_event,
                                                     std::shared_ptr<CancelToken> cancel_token,
                                                     std::string request_id) {
    RunConfig config;
    config.thread_id = thread_id;
    config.cancel_token = std::move(cancel_token);
    config.request_id = std::move(request_id);
    return resume_run(std::move(config), std::nullopt, resume_value, on_event,
                      made_here(RunMetadata{}));
}

asio::awaitable<RunResult> GraphEngine::resume_from_async(RunConfig config,
                                                          std::string checkpoint_id,
                                                          json resume_value, RunMetadata metadata) {
    return resume_run(std::move(config), std::move(checkpoint_id), std::move(resume_value),
                      EventCallback{}, made_here(std::move(metadata)));
}

asio::awaitable<RunResult> GraphEngine::start_run(RunConfig config, RunMetadata metadata,
                                                  EventCallback on_event) {
    check_run_config(config);
    RunReservation reservation(*this, config.thread_id);
    RunSetup setup = prepare_run(config, metadata, std::move(on_event));
    const bool keeps_checkpoints = setup.store && !config.thread_id.empty();
    RequestLookup found;
    setup.context.thread_hold = hold_for_run(setup.store, config.thread_id, config.request_id,
                                             config.resume_if_exists, found);
    setup.thread_hold = setup.context.thread_hold.get();
    if (found.earlier) {
        // A later turn followed the request's: that turn's outcome, nothing stored or run.
        RunPoint point = read_run_point(graph_, *found.earlier, *setup.store);
        GraphRun run(std::move(setup));
        co_return co_await run.replay(std::move(point));
    }
    if (request_is_latest(found, config.request_id)) {
        RunPoint point = read_run_point(graph_, *found.latest, *setup.store);
        setup.context.resumed_interrupt = point.interrupt;
        GraphRun run(std::move(setup));
        co_return co_await run.resume(std::move(point));
    }
    const std::optional<Checkpoint>& latest = found.latest;
    RunPoint point;
    point.state = graph_.initial_state();
    point.request_id = config.request_id;
    if (config.resume_if_exists && keeps_checkpoints) {
        if (latest) {
            point.state = read_state(graph_, *latest);
            point.answered = recorded_answered_calls(*latest, point.state);
            point.step = latest->step;
            point.checkpoint_id = latest->id;
            // The thread's pending work, which tells a refused turn whether resuming would help;
            // the new turn routes its own.
            for (auto& node : latest->next_nodes) point.tasks.push_back(Task{std::move(node), {}});
        }
        point.continues_latest = true;  // a new turn: another writer's turn meanwhile refuses it
    }
    GraphRun run(std::move(setup));
    co_return co_await run.start(std::move(point), config.provider_messages,
                                 std::move(config.input), std::move(config.input_values));
}

asio::awaitable<RunResult> GraphEngine::resume_run(RunConfig config,
                                                   std::optional<std::string> checkpoint_id,
                                                   json resume_value, EventCallback on_event,
                                                   RunMetadata metadata) {
    check_run_config(config);
    auto store = require_store("resume");
    std::optional<Checkpoint> checkpoint;
    if (checkpoint_id) {
        checkpoint = store->load_by_id(*checkpoint_id);
        if (!checkpoint)
            throw std::invalid_argument("resume_from: no checkpoint has the id '" + *checkpoint_id +
                                        "'");
        if (config.thread_id.empty()) config.thread_id = checkpoint->thread_id;
        if (checkpoint->thread_id != config.thread_id) {
            throw std::invalid_argument("resume_from: checkpoint '" + *checkpoint_id +
                                        "' belongs to thread '" + checkpoint->thread_id +
                                        "', not '" + config.thread_id + "'");
        }
    } else if (config.thread_id.empty()) {
        throw std::invalid_argument("resume needs a thread id");
    }
    // Reserved and held before the latest checkpoint is read: a run of the thread that ended
    // meanwhile would otherwise be resumed again from a checkpoint it has already moved past.
    RunReservation reservation(*this, config.thread_id);
    RequestLookup found;
    auto hold = hold_for_run(store, config.thread_id, config.request_id, true, found);
    const std::optional<Checkpoint>& latest = found.latest;
    // A retry of a resume that named its request goes on with what its first attempt left,
    // answering nothing again; after a later turn, it tells how that attempt's turn stood.
    const bool retried = request_is_latest(found, config.request_id);
    if (found.earlier) {
        checkpoint = found.earlier;
    } else if (retried || !checkpoint) {
        if (!latest)
            throw std::invalid_argument("resume: thread '" + config.thread_id +
                                        "' has no checkpoint");
        checkpoint = latest;
    }
    RunSetup setup = prepare_run(config, metadata, std::move(on_event));
    setup.context.thread_hold = std::move(hold);
    setup.thread_hold = setup.context.thread_hold.get();
    RunPoint point = read_run_point(graph_, *checkpoint, *store);
    if (found.earlier) {
        GraphRun run(std::move(setup));
        co_return co_await run.replay(std::move(point));
    }
    if (!retried) {
        setup.context.resume_value = std::move(resume_value);
        if (!config.request_id.empty()) point.resume_request_id = config.request_id;
    }
    // resume_from the latest checkpoint continues it as resume does; from an older one it
    // branches off on purpose.
    point.continues_latest = latest && latest->id == checkpoint->id;
    setup.context.resumed_interrupt = point.interrupt;
    GraphRun run(std::move(setup));
    co_return co_await run.resume(std::move(point));
}

// Copies the settings the run needs while holding the lock; the run itself takes none.
RunSetup GraphEngine::prepare_run(const RunConfig& config, const RunMetadata& metadata,
                                  EventCallback on_event) {
    RunRecords records{given_or_new(config.usage), given_or_new(config.provider_outcomes)};
    std::lock_guard lock(mutex_);
    if (pool_left_in_parent()) {
        throw std::runtime_error(
            "This engine's worker pool was made in the process this one was forked from, and its "
            "threads did not come along: call set_worker_count() in this process before running");
    }
    NodeSettingsByName node_settings;
    for (const auto& [name, node] : graph_.nodes) {
        NodeSettings& settings = node_settings[name] = defined_settings(graph_, node);
        if (auto policy = node_retry_policies_.find(name); policy != node_retry_policies_.end()) {
            settings.retry_policy = policy->second;
        } else if (!node.retry_policy && retry_policy_) {
            settings.retry_policy = *retry_policy_;
        }
        if (auto cache = cache_settings_.find(name); cache != cache_settings_.end()) {
            settings.cache = cache->second;
        }
    }
    RunSetup setup{.graph = graph_,
                   .store = store_,
                   .pool = pool_,
                   .task_executor = metadata.task_executor,
                   .cache = cache_,
                   .node_settings = std::move(node_settings),
                   .context = make_run_context(config, metadata,
                                               {long_term_store_, tool_execution_controller_,
                                                tool_gate_, hook_runtime_, provider_interposition_},
                                               std::move(records)),
                   .events = EventSink(std::move(on_event), config.stream_mode),
                   .max_steps = config.max_steps,
                   .before_step = metadata.before_step};
    setup.context.checkpoint_store = store_;
    return setup;
}

std::optional<json> GraphEngine::get_state(const std::string& thread_id) {
    auto state = latest_state(thread_id);
    if (!state) return std::nullopt;
    return state->serialize();
}

std::optional<GraphState> GraphEngine::latest_state(const std::string& thread_id) {
    auto store = checkpoint_store();
    if (!store) return std::nullopt;
    auto latest = store->load_latest(thread_id);
    if (!latest) return std::nullopt;
    return read_state(graph_, *latest);
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id,
                                                       std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("get_state_history: limit must be non-negative");
    auto store = checkpoint_store();
    if (!store) return {};
    return store->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values,
                               const std::string& as_node) {
    if (!values.is_object()) {
        throw std::invalid_argument(
            "update_state: the values must be an object of channel values, not " +
            std::string(values.type_name()));
    }
    std::vector<ChannelWrite> writes;
    for (const auto& [channel, value] : values.items())
        writes.push_back(ChannelWrite{channel, value});
    update_state_writes(thread_id, writes, as_node);
}

void GraphEngine::update_state(const std::string& thread_id,
                               const std::map<std::string, ChannelValue>& values,
                               const std::string& as_node) {
    std::vector<std::string> channels;
    for (const auto& [channel, value] : values) channels.push_back(channel);
    apply_update(
        thread_id, channels,
        [&](GraphState& state) {
            for (const auto& [channel, value] : values)
                apply_channel_value(graph_, state, channel, value);
        },
        as_node);
}

void GraphEngine::update_state_writes(const std::string& thread_id,
                                      const std::vector<ChannelWrite>& writes,
                                      const std::string& as_node) {
    std::vector<std::string> channels;
    for (const auto& write : writes) channels.push_back(write.channel);
    apply_update(
        thread_id, channels,
        [&](GraphState& state) {
            for (const auto& write : writes) apply_write(graph_, state, write);
        },
        as_node);
}

void GraphEngine::apply_update(const std::string& thread_id,
                               const std::vector<std::string>& channels,
                               const std::function<void(GraphState&)>& write,
                               const std::string& as_node) {
    auto store = require_store("update_state");
    if (thread_id.empty()) throw std::invalid_argument("update_state needs a thread id");
    if (!as_node.empty() && as_node != START_NODE) check_node(graph_, as_node, "update_state");
    for (const auto& channel : channels) {
        if (!graph_.channels.count(channel)) {
            throw std::invalid_argument("update_state: the graph has no channel '" + channel + "'");
        }
    }
    RunReservation reservation(*this, thread_id);
    std::optional<Checkpoint> latest;
    ThreadHold hold(store, thread_id, latest);
    RunPoint point;
    if (latest) {
        point = read_run_point(graph_, *latest, *store);
    } else {
        point.state = graph_.initial_state();
        point.continues_latest = true;  // on a thread that has no checkpoint yet
    }
    write(point.state);
    count_answered_calls(point);  // later turns go on from what the update wrote
    if (!as_node.empty()) {
        Router router(graph_);
        router.follow_edges(as_node, point.state, point.barriers);
        point.tasks = router.finish(point.barriers);
        point.finished.clear();
        point.interrupt = nullptr;
    }
    save_run_point(*store, thread_id, point, CheckpointPhase::Updated, as_node,
                   {{"source", "update"}}, &hold);
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
    auto store = require_store("fork");
    if (new_thread_id.empty() || new_thread_id == source_thread_id) {
        throw std::invalid_argument(
            "fork: the new thread id must be set and differ from the source's");
    }
    auto source = checkpoint_id.empty() ? store->load_latest(source_thread_id)
                                        : store->load_by_id(checkpoint_id);
    if (!source || source->thread_id != source_thread_id) {
        throw std::invalid_argument(
            "fork: thread '" + source_thread_id + "' has no checkpoint" +
            (checkpoint_id.empty() ? std::string() : " '" + checkpoint_id + "'"));
    }
    // Reserved like a run's thread, so no run or other fork writes the new thread meanwhile.
    RunReservation reservation(*this, new_thread_id);
    std::optional<Checkpoint> existing;
    ThreadHold hold(store, new_thread_id, existing);
    if (existing) {
        throw std::invalid_argument("fork: thread '" + new_thread_id + "' already has checkpoints");
    }
    RunPoint point = read_run_point(graph_, *source, *store);
    // The first checkpoint of the new thread has no parent, and no other writer may give the
    // thread one meanwhile.
    point.checkpoint_id.clear();
    json metadata = {
        {"source", "fork"},
        {"forked_from", {{"thread_id", source_thread_id}, {"checkpoint_id", source->id}}}};
    save_run_point(*store, new_thread_id, point, source->interrupt_phase, source->current_node,
                   std::move(metadata), &hold);
    return point.checkpoint_id;
}

void GraphEngine::set_worker_count(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    std::shared_ptr<asio::thread_pool> retired;  // joined after the lock is released
    std::lock_guard lock(mutex_);
    check_no_run_in_progress("set_worker_count");
    if (count == worker_count_ && !pool_left_in_parent()) return;
    abandon_pool_left_in_parent();
    retired = std::move(pool_);
    if (count > 1) {
        pool_ = std::make_shared<asio::thread_pool>(count);
        pool_process_ = ::getpid();
    }
    worker_count_ = count;
}

void GraphEngine::set_worker_pool(std::shared_ptr<asio::thread_pool> pool, std::size_t threads) {
    std::shared_ptr<asio::thread_pool> retired;  // joined after the lock is released
    std::lock_guard lock(mutex_);
    check_no_run_in_progress("set_worker_count");  // what it stands for (see the header)
    abandon_pool_left_in_parent();
    retired = std::exchange(pool_, std::move(pool));
    pool_process_ = ::getpid();
    worker_count_ = pool_ ? std::max<std::size_t>(threads, 1) : 1;
}

void GraphEngine::check_no_run_in_progress(const char* operation) const {
    if (running_count_ > 0) {
        throw std::logic_error(std::string(operation) +
                               ": the worker pool cannot be resized while a run is in progress");
    }
}

bool GraphEngine::pool_left_in_parent() const { return pool_ && pool_process_ != ::getpid(); }

// A pool copied by fork has no threads here; stopping or joining it could wait for them forever,
// so it is given up without being destroyed.
void GraphEngine::abandon_pool_left_in_parent() {
    if (pool_left_in_parent()) new std::shared_ptr<asio::thread_pool>(std::move(pool_));
}

void GraphEngine::set_worker_count_auto() {
    const unsigned detected = std::thread::hardware_concurrency();
    set_worker_count(detected == 0 ? 4 : detected);
}

std::size_t GraphEngine::worker_count() const {
    std::lock_guard lock(mutex_);
    return worker_count_;
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
    std::lock_guard lock(mutex_);
    retry_policy_ = policy;
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
    check_node(graph_, node_name, "set_node_retry_policy");
    std::lock_guard lock(mutex_);
    node_retry_policies_[node_name] = policy;
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled,
                                         CacheKeyPolicy policy) {
    check_node(graph_, node_name, "set_node_cache_enabled");
    std::lock_guard lock(mutex_);
    cache_settings_[node_name] = enabled ? std::optional(std::move(policy)) : std::nullopt;
}

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
    std::unique_lock lock(mutex_);
    std::swap(store_, store);
    lock.unlock();  // the replaced store goes after the lock: a Python store takes the GIL
}

void GraphEngine::set_tool_execution_controller(
    std::shared_ptr<ToolExecutionController> controller) {
    std::unique_lock lock(mutex_);
    std::swap(tool_execution_controller_, controller);
    lock.unlock();  // the replaced controller goes after the lock
}

void GraphEngine::set_store(std::shared_ptr<Store> store) {
    std::unique_lock lock(mutex_);
    std::swap(long_term_store_, store);
    lock.unlock();  // the replaced store goes after the lock: a Python store takes the GIL
}

std::shared_ptr<Store> GraphEngine::store() const {
    std::lock_guard lock(mutex_);
    return long_term_store_;
}

void GraphEngine::set_tool_gate(ToolGate gate) {
    std::unique_lock lock(mutex_);
    std::swap(tool_gate_, gate);
    lock.unlock();  // the replaced gate goes after the lock: a Python gate takes the GIL
}

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
    std::unique_lock lock(mutex_);
    std::swap(hook_runtime_, runtime);
    lock.unlock();  // the replaced runtime goes after the lock: its callbacks take the GIL
}

void GraphEngine::set_runtime_interposition(std::shared_ptr<ProviderInterposition> interposition) {
    std::unique_lock lock(mutex_);
    std::swap(provider_interposition_, interposition);
    lock.unlock();  // the replaced one goes after the lock: it may hold Python objects
}

std::shared_ptr<CheckpointStore> GraphEngine::checkpoint_store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

std::shared_ptr<CheckpointStore> GraphEngine::require_store(const char* operation) const {
    auto store = checkpoint_store();
    if (!store) {
        throw std::logic_error(
            std::string(operation) +
            " needs a checkpoint store: pass one to compile() or call set_checkpoint_store()");
    }
    return store;
}

}  // namespace brindlax::graph
