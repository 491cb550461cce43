#pragma once

// What a caller settles before a run: retry settings, the run's configuration and the
// invocation's metadata.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/caller_context.hpp"
#include "brindlax/cancel_token.hpp"
#include "brindlax/graph/channel_value.hpp"
#include "brindlax/graph/provider_records.hpp"
#include "brindlax/graph/stream_mode.hpp"
#include "brindlax/json.hpp"
#include "brindlax/provider_observer.hpp"
#include "brindlax/usage_accumulator.hpp"
#include "qarn/message.hpp"

namespace qarn {
class NativeArchive;
}

namespace brindlax::graph {

// How often a failing node is tried again, and how long the engine waits in between: the
// wait before retry k (k = 1, 2, ...) is initial_delay_ms * backoff_multiplier^(k-1), capped
// at max_delay_ms and then spread by up to jitter_pct percent either way. A node interrupt or
// a cancelled run is never retried.
struct RetryPolicy {
    std::int32_t max_retries = 0;  // retries after the first attempt; negative counts as 0
    std::int32_t initial_delay_ms = 100;
    float backoff_multiplier = 2.0f;
    std::int32_t max_delay_ms = 5000;
    float jitter_pct = 0.0f;
};

// Metadata of one invocation, copied into the run's RunContext.
struct RunMetadata {
    // Absolute: the run stops with CancelledException before a super-step that would start
    // after it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string trace_id;
    std::string run_id;
    std::string owner_scope;
    std::shared_ptr<CancelToken> budget_cancel_token;  // handed to nodes; may be empty
    // Called before every super-step with its number, after the cancel token and the deadline
    // were checked; an exception it throws ends the run as a node's failure would (a
    // CancelledException, as cancelled). A host counts steps against a budget with it.
    std::function<void(std::int64_t step)> before_step;
    // What the run's starter carries along to the callbacks the run makes (caller_context.hpp).
    // Empty: the one current on the thread that starts the run, taken when the run is made.
    CallerContext caller_context;
    // Where the tasks of a step that has several run, each on a strand of its own. Empty: the
    // engine's worker pool, or without one the run's own executor. A host whose runs go on
    // strands (a child run inside a node) keeps their tasks apart with it.
    asio::any_io_executor task_executor;
};

// The configuration of one run. Copies share the objects behind the shared pointers (and the
// observer's target) with the original: a host keeps a pointer to read what the run recorded.
struct RunConfig {
    // Names the conversation: checkpoints are kept per thread id. A run without one keeps no
    // checkpoints and cannot be resumed.
    std::string thread_id;
    // An object of channel values, written through the channels' reducers before the first
    // step; null writes nothing.
    json input;
    // Channel values a host language gave, by channel, written through the channels' reducers
    // after `input`'s (a binding makes them straight from its own values, without JSON).
    std::map<std::string, ChannelValue> input_values;
    // Super-steps this invocation may run; when work remains after that many, the run ends
    // with the step-limit marker.
    std::int32_t max_steps = 50;
    // Which events a streamed run emits.
    StreamMode stream_mode = StreamMode::ALL;
    // A typed conversation to start from: a new run replaces its "messages" channel with their
    // chat projection before the input is written. The graph must declare the channel.
    std::optional<std::vector<qarn::Message>> provider_messages;
    // Where the run keeps the native messages its nodes wrote (RunResult::native_messages), and
    // what nodes find on their RunContext; may be empty.
    std::shared_ptr<qarn::NativeArchive> native_history_archive;
    // Handed to nodes, for the provider calls they make.
    ProviderObserver on_provider_event;
    // Where nodes record their provider calls' outcomes; empty: the run makes its own.
    std::shared_ptr<ProviderOutcomes> provider_outcomes;
    // Where provider loops keep their state; may be empty.
    std::shared_ptr<ProviderLoopHistory> provider_loop_history;
    // Checked before every super-step and in retry waits; handed to nodes.
    std::shared_ptr<CancelToken> cancel_token;
    // Where nodes add their provider calls' usage; empty: the run makes its own. One
    // accumulator given to several runs totals them.
    std::shared_ptr<UsageAccumulator> usage;
    std::uint64_t model_token_budget = 0;  // handed to nodes; 0 disables the ceiling
    // With a checkpoint store, start from the thread's latest checkpoint (its channels, not its
    // pending work) instead of the graph's initial values.
    bool resume_if_exists = false;
    // Names the request this run answers, the same for every attempt of it (the id a client
    // sends again with each retry); empty: none. The turn's checkpoints keep it, and a run whose
    // thread's latest checkpoint already has it, checked under the thread's hold, stores nothing
    // again: it goes on with that turn as resume does.
    std::string request_id;
};

// Shared resources a host may hand to resume_from beside its RunConfig; a run needs none so
// far.
struct RunResources {};

}  // namespace brindlax::graph
