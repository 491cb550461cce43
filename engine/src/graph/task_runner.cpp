/*
 * Runs one task of a super-step. It looks up the node's settings, emits NODE_START, returns a
 * cached result when allowed, and otherwise executes the node with retries and backoff. It then
 * checks the output against the graph, caches it and emits NODE_END. Interrupts and cancellation
 * return at once. Other failures end up wrapped in NodeExecutionError with the attempt count.
 * defined_settings derives each node's retry and cache settings from the compiled graph.
 */
#include "task_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>

#include "brindlax/cancellable_wait.hpp"
#include "brindlax/context/context_budget_blocked.hpp"
#include "brindlax/exception_text.hpp"
#include "brindlax/graph/node_names.hpp"
#include "brindlax/hooks/hook_runtime.hpp"
#include "brindlax/utf8.hpp"

namespace brindlax::graph {
namespace {

// The wait before retry number `retry` (1 for the first retry).
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::int32_t retry) {
    // Exponential backoff, initial × multiplier^(retry−1), capped at max_delay with negative
    // settings read as 0. With initial 100 ms, multiplier 2 and max 1000, retries 1 to 5 wait 100,
    // 200, 400, 800 and 1000 ms.
    double delay =
        std::max(0, policy.initial_delay_ms) *
        std::pow(std::max(0.0f, policy.backoff_multiplier), static_cast<double>(retry - 1));
    delay = std::min(delay, static_cast<double>(std::max(0, policy.max_delay_ms)));
    // Jitter moves the delay by up to ±jitter_pct percent, so 20% on 400 ms gives 320 to 480 ms.
    // Each thread seeds its own generator once.
    const double jitter = std::clamp(static_cast<double>(policy.jitter_pct), 0.0, 100.0) / 100.0;
    if (jitter > 0) {
        thread_local std::mt19937 random{std::random_device{}()};
        delay += delay * jitter * std::uniform_real_distribution<double>(-1.0, 1.0)(random);
    }
    return std::chrono::milliseconds(std::max<long long>(0, std::llround(delay)));
}

// What is wrong with a node's output, or nothing: every write must name a channel, every Send
// and Command a node, and every text must be UTF-8, which stores and streams can carry. Names
// the node got wrong are quoted as valid text.
std::optional<std::string> check_result(const CompiledGraph& graph, const std::string& node,
                                        const NodeResult& result) {
    // Stops at the first problem found: plain writes first, then Command updates and target, then
    // Sends in order.
    auto check_writes = [&](const ChannelWriteList& writes) -> std::optional<std::string> {
        for (const auto& write : writes) {
            if (!graph.channels.count(write.channel)) {
                return "Node '" + node + "' wrote to channel '" + valid_utf8(write.channel) +
                       "', which the graph does not declare";
            }
            if (!is_valid_utf8_json(write.value)) {
                // The channel is quoted as is here because it has just been found among the
                // declared channels.
                return "Node '" + node + "' wrote text that is not valid UTF-8 to channel '" +
                       write.channel + "'";
            }
        }
        return std::nullopt;
    };
    if (auto problem = check_writes(result.writes)) return problem;
    if (result.command) {
        if (auto problem = check_writes(result.command->updates)) return problem;
        const std::string& target = result.command->goto_node;
        // Besides real nodes, an empty target or END_NODE is accepted.
        if (!target.empty() && target != END_NODE && !graph.nodes.count(target)) {
            return "Node '" + node + "' returned a Command to '" + valid_utf8(target) +
                   "', which is not a node of the graph";
        }
    }
    for (const auto& send : result.sends) {
        if (!graph.nodes.count(send.target_node)) {
            return "Node '" + node + "' sent to '" + valid_utf8(send.target_node) +
                   "', which is not a node of the graph";
        }
        // A null Send input passes; only other non-object values are rejected.
        if (!send.input.is_object() && !send.input.is_null()) {
            return "Node '" + node + "' sent to '" + send.target_node +
                   "' an input that is not an object";
        }
        if (!is_valid_utf8_json(send.input)) {
            return "Node '" + node + "' sent to '" + send.target_node +
                   "' an input that holds text that is not valid UTF-8";
        }
    }
    return std::nullopt;
}

// The key is node, run key and material joined by newlines. The run key is empty unless the scope
// is Execution, so other entries are shared across runs. For node "a" that is "a\n\n" plus the
// dumped view, or the policy key's result.
std::string cache_key(const TaskScope& scope, const Task& task, const GraphState& view,
                      const CacheKeyPolicy& policy) {
    const json material = policy.key ? policy.key(view) : view.values();
    const std::string& run = policy.scope == CacheScope::Execution ? scope.run_key : std::string();
    return task.node + '\n' + run + '\n' + material.dump();
}

}  // namespace

// The node's retry policy wins over the graph's, else a default RetryPolicy applies. The cache key
// function starts null, so cache_key falls back to the whole view.
NodeSettings defined_settings(const CompiledGraph& graph, const CompiledNode& node) {
    NodeSettings settings;
    settings.node = node.node.get();
    settings.retry_policy =
        node.retry_policy ? *node.retry_policy : graph.retry_policy.value_or(RetryPolicy{});
    if (node.cache) settings.cache = CacheKeyPolicy{*node.cache, nullptr};
    return settings;
}

asio::awaitable<TaskOutcome> run_task(const TaskScope& scope, const Task& task,
                                      const GraphState& view, std::int64_t step,
                                      std::size_t execution) {
    TaskOutcome outcome;
    // at() throws when the node has no settings entry.
    const NodeSettings& settings = scope.settings.at(task.node);
    GraphNode& node = *settings.node;
    scope.events.emit(StreamMode::EVENTS, GraphEvent::Type::NODE_START, task.node, [&] {
        json start = {{"step", step}};
        if (task.send_input) start["input"] = *task.send_input;
        return start;
    });

    // Streamed runs bypass the cache: a replayed result could not replay the node's events.
    std::string key;
    if (settings.cache && !scope.events.listening()) {
        key = cache_key(scope, task, view, *settings.cache);
        // A hit skips execution, the output check and the NODE_END event.
        if (auto cached = scope.cache.lookup(key)) {
            outcome.result = std::move(*cached);
            outcome.completed = true;
            co_return outcome;
        }
    }

    // attempts counts runs of the node, so max_retries 2 allows at most 3 runs: a failure on run 3
    // makes attempts exceed 2.
    std::int32_t attempts = 0;
    for (;;) {
        ++attempts;
        std::exception_ptr failure;
        bool retryable = true;
        try {
            outcome.result = co_await node.execute(
                NodeInput{view, scope.context, scope.events.node_stream(), execution});
        } catch (const NodeInterrupt& interrupt) {
            // Interrupts and cancellation go back as they are, never retried or wrapped.
            outcome.interrupt = interrupt;
        } catch (const CancelledException&) {
            outcome.failure = std::current_exception();
        } catch (const HookBoundaryBlocked&) {
            // A mandatory hook's refusal is policy, not a passing fault: trying again would
            // only ask the same hook again.
            failure = std::current_exception();
            retryable = false;
        } catch (const TokenBudgetExceeded&) {
            failure = std::current_exception();  // the budget would refuse every attempt alike
            retryable = false;
        } catch (const ContextBudgetBlocked&) {
            failure = std::current_exception();  // so would a governed turn's context budget
            retryable = false;
        } catch (const ProviderCallNotRecorded&) {
            failure = std::current_exception();  // answered and paid for: again would pay twice
            retryable = false;
        } catch (...) {
            failure = std::current_exception();
        }
        if (outcome.interrupt || outcome.failure) co_return outcome;
        if (!failure) break;

        // Failures that cannot be retried, and those past max_retries, become NodeExecutionError
        // around the original exception. That ERROR goes to EVENTS mode, while a failure about to
        // be retried is reported only in DEBUG.
        if (!retryable || attempts > std::max(0, settings.retry_policy.max_retries)) {
            outcome.failure =
                std::make_exception_ptr(NodeExecutionError(task.node, attempts, failure));
            scope.events.emit(StreamMode::EVENTS, GraphEvent::Type::ERROR, task.node, [&] {
                return json{
                    {"step", step}, {"message", exception_text(failure)}, {"attempts", attempts}};
            });
            co_return outcome;
        }
        const auto delay = retry_delay(settings.retry_policy, attempts);
        scope.events.emit(StreamMode::DEBUG, GraphEvent::Type::ERROR, task.node, [&] {
            return json{{"step", step},
                        {"message", exception_text(failure)},
                        {"attempt", attempts},
                        {"retry_in_ms", delay.count()}};
        });
        // A cancellation during the wait ends it early, and the task fails as cancelled instead of
        // trying again.
        if (!co_await wait_unless_cancelled(delay, scope.context.cancel_token)) {
            outcome.failure = std::make_exception_ptr(
                CancelledException("Run cancelled while node '" + task.node + "' waited to retry"));
            co_return outcome;
        }
    }

    // The output is checked once, after a successful run. A malformed result is not retried; it
    // fails as NodeExecutionError around an invalid_argument.
    if (auto problem = check_result(scope.graph, task.node, outcome.result)) {
        outcome.failure = std::make_exception_ptr(NodeExecutionError(
            task.node, attempts, std::make_exception_ptr(std::invalid_argument(*problem))));
        scope.events.emit(StreamMode::EVENTS, GraphEvent::Type::ERROR, task.node, [&] {
            return json{{"step", step}, {"message", *problem}, {"attempts", attempts}};
        });
        co_return outcome;
    }
    // key is non-empty only when the cache was consulted above, so streamed runs and uncached
    // nodes store nothing. Only results that passed the check are stored.
    if (!key.empty()) {
        scope.cache.store(key, settings.cache->scope == CacheScope::Execution ? scope.run_key : "",
                          outcome.result);
    }
    outcome.completed = true;
    scope.events.emit(StreamMode::EVENTS, GraphEvent::Type::NODE_END, task.node, [&] {
        return json{{"step", step}};
    });
    co_return outcome;
}

}  // namespace brindlax::graph
