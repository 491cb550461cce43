#include "graph_run.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

#include "brindlax/exception_text.hpp"
#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/graph/node_names.hpp"
#include "brindlax/graph/run_cancellation.hpp"
#include "brindlax/run_blocking.hpp"
#include "brindlax/utf8.hpp"
#include "model_tool_calls.hpp"
#include "qarn/native_archive.hpp"
#include "router.hpp"
#include "run_hooks.hpp"
#include "thread_hold.hpp"

namespace brindlax::graph {
namespace {

// Signals the run's coroutine, from any thread, that one more task has finished.
using TaskDoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;

std::string next_run_key() {
    static std::atomic<std::uint64_t> counter{0};
    return "run-" + std::to_string(++counter);
}

// The resume value as the text of a user turn.
std::string answer_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool ended_by_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The messages a new run's input adds to the conversation, in the order they are written.
std::vector<json> joining_messages(const json& input,
                                   const std::map<std::string, ChannelValue>& values) {
    std::vector<json> joining;
    const auto add = [&](const json& messages) {
        if (!messages.is_array()) return joining.push_back(messages);
        for (const auto& message : messages) joining.push_back(message);
    };
    if (input.is_object() && input.contains(MESSAGES_CHANNEL)) add(input[MESSAGES_CHANNEL]);
    if (const auto given = values.find(MESSAGES_CHANNEL); given != values.end())
        add(given->second.to_json());
    return joining;
}

// Whether resuming the thread answers the calls its conversation leaves unanswered: its last
// message asks for them, every earlier turn is answered, and the thread has pending work
// (point.tasks, as the thread's latest checkpoint holds them: its tool step, cut short or
// waiting for its tool gate).
bool resuming_answers(const RunPoint& point, std::span<const json* const> thread) {
    return !point.tasks.empty() && !thread.empty() && !chat_message_calls(*thread.back()).empty() &&
           read_chat_calls(thread.first(thread.size() - 1), 0).unanswered.empty();
}

// A new turn on a thread whose conversation holds a model turn with tool calls that no result
// answers right after it would be refused by every provider, as would each later turn of the
// thread. The turn is refused before anything is written, unless its input answers them itself
// (it opens with their results, when the thread ends with their turn). The advice, and the
// class a handler branches on, say what does answer them: resuming the thread, when its pending
// tool step would (ToolStepPendingError); else mending its messages (UnansweredToolCallsError).
// The messages that the point counts as answering their calls are not read again, so a turn
// costs what the thread gained since, not what it holds.
void refuse_turn_past_unanswered_calls(RunPoint& point, const std::string& thread_id,
                                       const std::vector<json>& joining) {
    const ChannelValue history = point.state.message_values(MESSAGES_CHANNEL);
    const std::size_t answered = point.answered.count_in(history);
    std::vector<const json*> conversation = chat_messages_from(history, answered);
    const std::size_t thread_length = conversation.size();
    for (const json& message : joining) conversation.push_back(&message);
    const CallsRead read = read_chat_calls(conversation, thread_length);
    if (read.unanswered.empty()) {
        point.answered = AnsweredCalls(history, answered + read.settled);
        return;
    }
    const std::vector<ToolCall>& unanswered = read.unanswered;
    const std::string thread = "Thread '" + valid_utf8(thread_id) + "'";
    const std::string calls = named_calls(unanswered);
    if (resuming_answers(point, std::span(conversation).first(thread_length))) {
        throw ToolStepPendingError(
            thread + " ends with a model turn whose tool calls have no results: " + calls +
            ". A new turn after it would leave them unanswered, and a provider refuses every "
            "request that carries them, so this run was not started. Resume the thread with no "
            "value first (engine.resume(thread_id)) so its tool step answers them (when its tool "
            "gate waits for an approval, resume with the answer), then send the message; or open "
            "this input with their results as tool messages.");
    }
    throw UnansweredToolCallsError(
        thread + " has a model turn whose tool calls have no results: " + calls +
        ". A provider refuses every request that carries them, so this run was not started, and "
        "resuming the thread cannot answer them (later messages follow their turn, or the thread "
        "has no tool step pending). " +
        MEND_UNANSWERED_CALLS + ", then send the message.");
}

// A task that starts on a later turn of its strand. co_spawn enters a coroutine at once when the
// spawning thread already belongs to the pool (a run driven from a pool thread), and the step's
// tasks would then run one after another on that thread.
asio::awaitable<TaskOutcome> run_task_later(const TaskScope& scope, const Task& task,
                                            const GraphState& view, std::int64_t step,
                                            std::size_t execution) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await run_task(scope, task, view, step, execution);
}

// Whether the step runs some node more than once (Sends to it). Most steps do not, and they
// need no numbering; a step's tasks are few, so comparing each pair costs less than a map.
bool runs_a_node_twice(const std::vector<Task>& tasks) {
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (tasks[i].node == tasks[j].node) return true;
        }
    }
    return false;
}

// Each task's number among the step's executions of its node (NodeInput::execution): 0 for a
// node the step runs once, else 1, 2, ... in task order; empty when every number is 0. The
// tasks keep their order in the step's checkpoint, so a step run again numbers them alike.
std::vector<std::size_t> execution_numbers(const std::vector<Task>& tasks) {
    if (!runs_a_node_twice(tasks)) return {};
    std::map<std::string, std::size_t> runs;
    for (const Task& task : tasks) ++runs[task.node];
    std::map<std::string, std::size_t> numbered;
    std::vector<std::size_t> numbers;
    numbers.reserve(tasks.size());
    for (const Task& task : tasks)
        numbers.push_back(runs[task.node] > 1 ? ++numbered[task.node] : 0);
    return numbers;
}

// Where the step's interrupted subgraph executions stopped, each under its own thread.
json subgraph_checkpoints(const std::vector<TaskOutcome>& outcomes) {
    json stopped = json::object();
    for (const auto& outcome : outcomes) {
        if (outcome.interrupt && outcome.interrupt->subgraph_checkpoints().is_object())
            stopped.update(outcome.interrupt->subgraph_checkpoints());
    }
    return stopped;
}

}  // namespace

GraphRun::GraphRun(RunSetup setup)
    : setup_(std::move(setup)),
      nested_path_(setup_.context.step_path),
      run_key_(next_run_key()),
      scope_{setup_.graph, setup_.context, setup_.events,
             setup_.cache, run_key_,       setup_.node_settings} {}

GraphRun::~GraphRun() { setup_.cache.drop_run(run_key_); }

asio::awaitable<RunResult> GraphRun::start(
    RunPoint point, const std::optional<std::vector<qarn::Message>>& conversation, json input,
    std::map<std::string, ChannelValue> input_values) {
    auto run = begin(std::move(point), conversation, std::move(input), std::move(input_values));
    co_return co_await reporting_the_end(std::move(run));
}

asio::awaitable<RunResult> GraphRun::resume(RunPoint point) {
    auto run = continue_from(std::move(point));
    co_return co_await reporting_the_end(std::move(run));
}

asio::awaitable<RunResult> GraphRun::replay(RunPoint point) {
    auto run = ended_as(std::move(point));
    co_return co_await reporting_the_end(std::move(run));
}

// A turn cut short (work pending, no interrupt) whose thread a later turn went on with has no
// end to publish: its state where it stopped is all there is.
asio::awaitable<RunResult> GraphRun::ended_as(RunPoint point) {
    if (!point.interrupt.is_null()) co_return interrupted_result(point);
    if (!point.tasks.empty()) co_return result_for(point, false);
    co_return co_await terminal_result(point, false);
}

// Hooks may not rescue a run that is over: a hook that fails here is journaled, and the run's
// own error is what the caller gets.
asio::awaitable<RunResult> GraphRun::reporting_the_end(asio::awaitable<RunResult> run) {
    if (setup_.nested) co_return co_await std::move(run);
    std::exception_ptr failure;
    try {
        co_return co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    const HookPhase phase =
        ended_by_cancellation(failure) ? HookPhase::RunCancelled : HookPhase::RunFailed;
    co_await fire_run_hooks(setup_.context, phase, [&] {
        return json{{"error", exception_text(failure)}};
    });
    std::rethrow_exception(failure);
}

asio::awaitable<RunResult> GraphRun::begin(
    RunPoint point, const std::optional<std::vector<qarn::Message>>& conversation, json input,
    std::map<std::string, ChannelValue> input_values) {
    // A run cancelled before it begins leaves its thread as it was: no input checkpoint.
    throw_if_stopped(point.step + 1);
    if (!input.is_null() && !input.is_object()) {
        throw std::invalid_argument("A run's input must be an object of channel values, not " +
                                    std::string(input.type_name()));
    }
    point.state.read_outcomes_from(setup_.context.provider_outcomes);
    // A run that goes on from the thread's latest channels adds a turn to its conversation.
    if (!point.checkpoint_id.empty() && !conversation &&
        setup_.graph.channels.count(MESSAGES_CHANNEL)) {
        refuse_turn_past_unanswered_calls(point, setup_.context.thread_id,
                                          joining_messages(input, input_values));
    }
    if (conversation) {
        if (run_hooks_handle(setup_.context, HookPhase::MessageAdmitted)) {
            const json projected = chat_messages_to_json(*conversation);
            co_await admit_messages(projected, "conversation");
        }
        replace_messages(point, *conversation);
    }
    if (input.is_object()) {
        const auto messages = input.find(MESSAGES_CHANNEL);
        if (messages != input.end() && setup_.graph.channels.count(MESSAGES_CHANNEL))
            co_await admit_messages(*messages, "input");
        for (auto& [channel, value] : input.get_ref<json::object_t&>()) {
            check_input_channel(channel);
            ChannelWrite write{channel, std::move(value), ChannelWrite::Mode::REDUCE};
            if (setup_.events.listening()) {
                apply(point.state, START_NODE, write, point.step);
            } else {
                apply_write(setup_.graph, point.state, std::move(write));  // no stream shows it
            }
        }
    }
    co_await write_input_values(point, input_values);
    Router router(setup_.graph);
    router.follow_edges(START_NODE, point.state, point.barriers);
    point.tasks = router.finish(point.barriers);
    co_await checkpoint(point, CheckpointPhase::Before, START_NODE, "input", point.tasks.empty());
    emit_values(point);
    co_return co_await run_steps(std::move(point));
}

// Each message of a list (or the one value) that joins the conversation from outside, before it
// is written: a hook that refuses one keeps all of them out.
asio::awaitable<void> GraphRun::admit_messages(const json& messages, const char* source) {
    if (!admits_messages()) co_return;
    const json one = json::array({messages});
    for (const auto& message : messages.is_array() ? messages : one) {
        co_await fire_run_hooks(setup_.context, HookPhase::MessageAdmitted, [&] {
            return json{{"source", source}, {"message", message}};
        });
    }
}

bool GraphRun::admits_messages() const {
    return !setup_.nested && run_hooks_handle(setup_.context, HookPhase::MessageAdmitted);
}

void GraphRun::check_input_channel(const std::string& channel) const {
    if (!setup_.graph.channels.count(channel)) {
        throw std::invalid_argument("The run's input names channel '" + channel +
                                    "', which the graph does not declare");
    }
}

// Values a host gave move into their channels as they are: their JSON is built only for a
// stream or a hook that shows them.
asio::awaitable<void> GraphRun::write_input_values(
    RunPoint& point, const std::map<std::string, ChannelValue>& values) {
    const auto messages = values.find(MESSAGES_CHANNEL);
    if (messages != values.end() && setup_.graph.channels.count(MESSAGES_CHANNEL) &&
        admits_messages())
        co_await admit_messages(messages->second.to_json(), "input");
    for (const auto& [channel, value] : values) {
        check_input_channel(channel);
        if (setup_.events.listening()) {
            apply(point.state, START_NODE,
                  ChannelWrite{channel, value.to_json(), ChannelWrite::Mode::REDUCE}, point.step);
        } else {
            apply_channel_value(setup_.graph, point.state, channel, value);
        }
    }
}

void GraphRun::replace_messages(RunPoint& point, const std::vector<qarn::Message>& conversation) {
    if (!setup_.graph.channels.count(MESSAGES_CHANNEL)) {
        throw std::invalid_argument(
            "RunConfig.provider_messages replaces the \"messages\" channel, which the graph does "
            "not declare");
    }
    // The natives travel with their projection, so nodes read them back unchanged.
    auto natives = std::make_shared<const std::vector<qarn::Message>>(conversation);
    apply(point.state, START_NODE,
          provider_messages_write(std::move(natives), ChannelWrite::Mode::OVERWRITE), point.step);
}

asio::awaitable<RunResult> GraphRun::continue_from(RunPoint point) {
    point.state.read_outcomes_from(setup_.context.provider_outcomes);
    const auto& answer = setup_.context.resume_value;
    if (!point.interrupt.is_null() && point.interrupt.value("answer_joins_messages", true) &&
        answer && !answer->is_null() && setup_.graph.channels.count(MESSAGES_CHANNEL)) {
        ChatMessage turn;
        turn.role = "user";
        turn.content = answer_text(*answer);
        const json turns = json::array({chat_message_to_json(turn)});
        co_await admit_messages(turns, "resume");
        apply(point.state, START_NODE,
              ChannelWrite{MESSAGES_CHANNEL, turns, ChannelWrite::Mode::REDUCE}, point.step);
    }
    co_return co_await run_steps(std::move(point));
}

asio::awaitable<RunResult> GraphRun::run_steps(RunPoint point) {
    const auto run_executor = co_await asio::this_coro::executor;
    setup_.context.cancellation =
        std::make_shared<RunCancellation>(setup_.context.cancel_token, run_executor);
    for (std::int32_t steps_run = 0; !point.tasks.empty(); ++steps_run) {
        if (steps_run >= setup_.max_steps) co_return co_await terminal_result(point, true);
        const std::int64_t step = point.step + 1;
        throw_if_stopped(step);
        if (setup_.before_step) setup_.before_step(step);
        setup_.context.step = static_cast<std::int32_t>(step);
        name_step(point, step);

        std::vector<TaskOutcome> outcomes = co_await run_tasks(point, step);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i].completed && !outcomes[i].replayed)
                trace_.push_back(point.tasks[i].node);
        }
        for (const auto& outcome : outcomes) {
            if (outcome.failure) std::rethrow_exception(outcome.failure);
        }
        const bool paused =
            std::any_of(outcomes.begin(), outcomes.end(),
                        [](const TaskOutcome& outcome) { return outcome.interrupt.has_value(); });
        if (paused) {
            auto pause = interrupted(std::move(point), std::move(outcomes));
            co_return co_await std::move(pause);
        }

        const std::string last_node = point.tasks.back().node;
        apply_results(point, outcomes, step);
        point.tasks = route(point, outcomes);
        point.finished.clear();
        point.interrupt = nullptr;
        // The answer belonged to the step it resumed; a later node that asks must ask anew.
        setup_.context.resumed_interrupt = nullptr;
        setup_.context.resume_value.reset();
        point.step = step;
        co_await checkpoint(point, CheckpointPhase::Completed, last_node, "loop",
                            point.tasks.empty() || steps_run + 1 >= setup_.max_steps);
        emit_values(point);
    }
    co_return co_await terminal_result(point, false);
}

// Starts every task that has not finished yet and waits for all of them, so no task outlives
// the state it reads. Runs stop through their cancel token, between steps; an asio
// cancellation of the awaiting coroutine must not cut that wait short.
asio::awaitable<std::vector<TaskOutcome>> GraphRun::run_tasks(const RunPoint& point,
                                                              std::int64_t step) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const auto run_executor = co_await asio::this_coro::executor;
    asio::any_io_executor task_executor = setup_.task_executor;
    if (!task_executor) {
        task_executor =
            setup_.pool ? asio::any_io_executor(setup_.pool->get_executor()) : run_executor;
    }
    const std::size_t count = point.tasks.size();
    std::vector<TaskOutcome> outcomes(count);
    std::vector<std::optional<GraphState>> send_views(count);

    // Everything that can fail happens before the first task starts.
    std::vector<std::size_t> to_run;
    for (std::size_t i = 0; i < count; ++i) {
        const Task& task = point.tasks[i];
        if (auto kept = point.finished.find(i); kept != point.finished.end()) {
            outcomes[i].result = kept->second;
            outcomes[i].completed = outcomes[i].replayed = true;
            continue;
        }
        if (task.send_input) send_views[i].emplace(point.state.with_send_input(*task.send_input));
        to_run.push_back(i);
    }
    const auto view_of = [&](std::size_t i) -> const GraphState& {
        return send_views[i] ? *send_views[i] : point.state;
    };
    const std::vector<std::size_t> numbers = execution_numbers(point.tasks);
    const auto execution = [&](std::size_t i) { return numbers.empty() ? 0 : numbers[i]; };
    if (setup_.context.provider_interposition) refuse_parallel_governed_calls(point, to_run);
    if (to_run.size() == 1 && !setup_.pool) {
        // A lone task on the run's own thread needs no spawn. The step still yields once, so
        // other runs sharing the thread take turns and a stopping runtime is noticed.
        co_await asio::post(run_executor, asio::use_awaitable);
        const std::size_t i = to_run.front();
        try {
            outcomes[i] = co_await run_task(scope_, point.tasks[i], view_of(i), step, execution(i));
        } catch (...) {
            outcomes[i].failure = std::current_exception();
        }
        co_return outcomes;
    }
    TaskDoneChannel done(run_executor, count);
    for (const std::size_t i : to_run) {
        // A lone task may start at once: there is nothing for it to run beside.
        asio::co_spawn(asio::make_strand(task_executor),
                       to_run.size() > 1
                           ? run_task_later(scope_, point.tasks[i], view_of(i), step, execution(i))
                           : run_task(scope_, point.tasks[i], view_of(i), step, execution(i)),
                       [&outcomes, &done, i](std::exception_ptr error, TaskOutcome outcome) {
                           if (error) outcome.failure = error;
                           outcomes[i] = std::move(outcome);
                           done.try_send(asio::error_code{}, i);
                       });
    }
    for (std::size_t received = 0; received < to_run.size(); ++received) {
        co_await done.async_receive(asio::use_awaitable);
    }
    co_return outcomes;
}

// A stop the host of the calling thread was asked for during the work before (a save) counts
// as the token does.
void GraphRun::throw_if_stopped(std::int64_t step) const {
    require_thread_held(setup_.context);
    look_for_stop_requests();
    if (is_cancelled(setup_.context)) {
        throw CancelledException("Run cancelled before super-step " + std::to_string(step));
    }
    const auto& deadline = setup_.context.deadline;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        throw CancelledException("Run deadline passed before super-step " + std::to_string(step));
    }
}

void GraphRun::apply(GraphState& state, const std::string& writer, const ChannelWrite& write,
                     std::int64_t step) {
    apply_write(setup_.graph, state, write);
    setup_.events.emit(StreamMode::UPDATES, GraphEvent::Type::CHANNEL_WRITE, writer, [&] {
        return json{{"step", step},
                    {"channel", write.channel},
                    {"value", write.value},
                    {"mode", write_mode_name(write.mode)}};
    });
}

// Writes every task's output in task order: its writes, then its Command's updates.
void GraphRun::apply_results(RunPoint& point, const std::vector<TaskOutcome>& outcomes,
                             std::int64_t step) {
    const auto apply_node_write = [&](const std::string& node, const ChannelWrite& write) {
        apply(point.state, node, write, step);
        if (write.native_messages) {
            native_messages_.insert(native_messages_.end(), write.native_messages->begin(),
                                    write.native_messages->end());
        }
    };
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const NodeResult& result = outcomes[i].result;
        for (const auto& write : result.writes) apply_node_write(point.tasks[i].node, write);
        if (result.command) {
            for (const auto& write : result.command->updates)
                apply_node_write(point.tasks[i].node, write);
        }
    }
}

// A task that runs its step again starts from the same checkpoint (or, in a run that keeps none,
// in the same run: this very run, not another given the same run id) and, inside a subgraph, from
// the same place in its parent's step.
void GraphRun::name_step(const RunPoint& point, std::int64_t step) {
    RunContext& context = setup_.context;
    if (setup_.nested) {
        context.step_path = nested_path_ + "/" + std::to_string(step);
        return;
    }
    context.step_origin = (point.checkpoint_id.empty() ? "run " + context.instance_id
                                                       : "checkpoint " + point.checkpoint_id) +
                          " step " + std::to_string(step);
}

void GraphRun::refuse_parallel_governed_calls(const RunPoint& point,
                                              const std::vector<std::size_t>& to_run) const {
    std::vector<std::string> calls;
    for (const std::size_t i : to_run) {
        const std::string& node = point.tasks[i].node;
        if (makes_model_calls(*scope_.settings.at(node).node)) calls.push_back(node);
    }
    if (calls.size() < 2) return;
    std::string named;
    for (const auto& node : calls) named += (named.empty() ? "'" : ", '") + node + "'";
    throw std::logic_error(
        "A governed run makes one model turn at a time on its thread's conversation, but this "
        "step would run " +
        std::to_string(calls.size()) + " tasks that make model calls at once (" + named +
        "): nothing of the step was sent. Let the calls follow one another in separate steps, "
        "or run them without the runtime interposition");
}

std::vector<Task> GraphRun::route(RunPoint& point, const std::vector<TaskOutcome>& outcomes) const {
    Router router(setup_.graph);
    // A node's edges are followed once per step, however many tasks it ran; a lone task needs
    // no record of that.
    std::set<std::string> routed;
    const bool lone = outcomes.size() == 1;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const NodeResult& result = outcomes[i].result;
        const std::string& node = point.tasks[i].node;
        if (result.command && !result.command->goto_node.empty()) {
            router.go_to(result.command->goto_node);
        } else if (lone || routed.insert(node).second) {
            router.follow_edges(node, point.state, point.barriers);
        }
        for (const auto& send : result.sends) router.send(send);
    }
    return router.finish(point.barriers);
}

// Keeps what finished of the step, so resuming runs only the tasks that did not.
asio::awaitable<RunResult> GraphRun::interrupted(RunPoint point,
                                                 std::vector<TaskOutcome> outcomes) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].completed) point.finished[i] = std::move(outcomes[i].result);
        if (!outcomes[i].interrupt) continue;
        if (!first) first = i;
        const NodeInterrupt& asked = *outcomes[i].interrupt;
        setup_.events.emit(
            StreamMode::EVENTS, GraphEvent::Type::INTERRUPT, point.tasks[i].node, [&] {
                return json{
                    {"step", point.step + 1}, {"reason", asked.reason()}, {"value", asked.value()}};
            });
    }
    const std::string& node = point.tasks[*first].node;
    const NodeInterrupt& interrupt = *outcomes[*first].interrupt;
    point.interrupt = {
        {"node", node}, {"reason", interrupt.reason()}, {"value", interrupt.value()}};
    if (!interrupt.answer_joins_messages()) point.interrupt["answer_joins_messages"] = false;
    if (json stopped = subgraph_checkpoints(outcomes); !stopped.empty())
        point.interrupt["subgraph_checkpoints"] = std::move(stopped);
    co_await checkpoint(point, CheckpointPhase::NodeInterrupt, node, "interrupt", true);
    co_return interrupted_result(point);
}

RunResult GraphRun::interrupted_result(const RunPoint& point) {
    RunResult result = result_for(point, false);
    result.interrupted = true;
    result.interrupt_node = point.interrupt.value("node", std::string());
    result.interrupt_value = point.interrupt.value("value", json());
    result.interrupt_reason = point.interrupt.value("reason", std::string());
    return result;
}

asio::awaitable<RunResult> GraphRun::terminal_result(const RunPoint& point,
                                                     bool step_limit_reached) {
    if (setup_.nested) co_return result_for(point, step_limit_reached);
    co_await fire_run_hooks(setup_.context, HookPhase::BeforeTerminalPublication, [&] {
        return json{{"status", step_limit_reached ? "step_limit" : "completed"},
                    {"checkpoint_id", point.checkpoint_id},
                    {"output", point.state.values()}};
    });
    co_return result_for(point, step_limit_reached);
}

RunResult GraphRun::result_for(const RunPoint& point, bool step_limit_reached) {
    RunResult result;
    json marker;
    if (step_limit_reached) marker["max_steps_exhausted"] = true;
    result.checkpoint_id = point.checkpoint_id;
    result.execution_trace = std::move(trace_);
    result.usage = setup_.context.usage->snapshot();
    result.provider_outcomes = setup_.context.provider_outcomes->snapshot();
    result.native_messages = std::move(native_messages_);
    if (auto reference = archive_native_messages(result.native_messages))
        marker[NATIVE_HISTORY_REFERENCE_KEY] = std::move(*reference);
    RunOutput::Channels channels;
    for (auto& [name, channel] : point.state.versioned_values())
        channels.emplace(name, std::move(channel.value));
    result.output = RunOutput(std::move(channels), std::move(marker));
    return result;
}

// The record's binding is the thread id, so a record loads only for its own conversation. A
// failed save fails the run: its messages would otherwise be lost without a word. The run's
// checkpoints are kept, so it can still be resumed or inspected. Returns the record's
// reference, or nothing when there is nothing to keep.
std::optional<std::string> GraphRun::archive_native_messages(
    const std::vector<qarn::Message>& messages) const {
    const auto& archive = setup_.context.native_history_archive;
    if (!archive || messages.empty()) return std::nullopt;
    auto saved = archive->save(messages, setup_.context.thread_id);
    if (const auto* error = std::get_if<qarn::Error>(&saved)) {
        throw std::runtime_error(
            "The run's native messages could not be saved in its native history archive: " +
            error->safe_message);
    }
    return std::get<std::string>(std::move(saved));
}

asio::awaitable<void> GraphRun::checkpoint(RunPoint& point, CheckpointPhase phase,
                                           const std::string& current_node, const char* source,
                                           bool last) {
    if (!setup_.store || setup_.context.thread_id.empty()) co_return;
    require_thread_held(setup_.context);
    save_run_point(*setup_.store, setup_.context.thread_id, point, phase, current_node,
                   {{"source", source}}, last ? setup_.thread_hold : nullptr);
    co_await fire_run_hooks(setup_.context, HookPhase::CheckpointPublished, [&] {
        return json{
            {"checkpoint_id", point.checkpoint_id}, {"node", current_node}, {"source", source}};
    });
}

void GraphRun::emit_values(const RunPoint& point) {
    setup_.events.emit(StreamMode::VALUES, GraphEvent::Type::CHANNEL_WRITE, "", [&] {
        return json{{"step", point.step}, {"values", point.state.values()}};
    });
}

}  // namespace brindlax::graph
