#pragma once

// Where a run stands between super-steps, and how that is kept in a checkpoint.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/node.hpp"
#include "model_tool_calls.hpp"

namespace brindlax::graph {

class ThreadHold;

// One execution of a node that a super-step runs.
struct Task {
    std::string node;
    std::optional<json> send_input;  // set when a Send started the task
};

struct RunPoint {
    GraphState state;
    std::vector<Task> tasks;  // the work of the next super-step
    BarrierState barriers;    // arrivals at barriers not yet complete
    // Tasks (by index into `tasks`) that finished in a step an interrupt stopped; resuming
    // replays their results instead of running them again.
    std::map<std::size_t, NodeResult> finished;
    // {"node", "reason", "value"} while the point waits for an answer, with
    // "answer_joins_messages": false when the answer must not become a user turn
    json interrupt;
    std::int64_t step = 0;      // the last completed super-step
    std::string checkpoint_id;  // the checkpoint the point was read from or saved as
    // Whether checkpoint_id is the thread's latest checkpoint as the point found it (empty: the
    // thread had none), so that the next save must still find it so: a point read as the latest
    // or saved. A point that starts anew or branches off an older checkpoint has no such claim.
    bool continues_latest = false;
    // The request whose turn the point belongs to (RunConfig::request_id), and the request of the
    // resume that goes on with it, when that resume names one of its own: kept in the metadata
    // of every checkpoint the point is saved as (kTurnRequestKey, kResumeRequestKey), so that a
    // retry of either request finds the turn's newest checkpoint.
    std::string request_id;
    std::string resume_request_id;
    // How many leading messages of the "messages" channel answer every tool call they make,
    // counted on by a new turn's check and a state update, and kept in the checkpoint's
    // metadata ("calls_answered_before").
    AnsweredCalls answered;
};

// "REDUCE" or "OVERWRITE": how write modes read in checkpoints and events.
const char* write_mode_name(ChannelWrite::Mode mode);

// Writes one value into its channel: through the channel's reducer, or in place of the
// current value for an OVERWRITE; native messages the write carries are kept beside it. The
// channel must be declared.
void apply_write(const CompiledGraph& graph, GraphState& state, const ChannelWrite& write);
// The same for a write nobody reads afterwards: its value moves into the channel (a run's
// input, however long, is not copied again).
void apply_write(const CompiledGraph& graph, GraphState& state, ChannelWrite&& write);
// Writes `value` to `channel` through the channel's reducer, as a write of value.to_json() would,
// without building that JSON where the reducer is the built-in "overwrite" or "append".
void apply_channel_value(const CompiledGraph& graph, GraphState& state, const std::string& channel,
                         const ChannelValue& value);

// The checkpoint's channels, laid over the graph's initial state. Channels the graph does not
// declare (a checkpoint of an earlier version of the graph) are left out.
GraphState read_state(const CompiledGraph& graph, const Checkpoint& checkpoint);

// What the checkpoint recorded of `state`'s messages that answer their calls: none in a
// checkpoint that recorded nothing of them (made by an earlier release, say).
AnsweredCalls recorded_answered_calls(const Checkpoint& checkpoint, const GraphState& state);

// Counts on the point's answered calls over what its "messages" channel gained (a save only
// keeps the count, while the channel keeps the messages counted).
void count_answered_calls(RunPoint& point);

// The whole point, with the finished tasks' pending writes read from `store`; it continues
// the checkpoint (read as its thread's latest). Throws
// std::invalid_argument when the checkpoint names nodes this graph does not have.
RunPoint read_run_point(const CompiledGraph& graph, const Checkpoint& checkpoint,
                        CheckpointStore& store);

// Saves the point as a new checkpoint of `thread_id` whose parent is point.checkpoint_id,
// puts the finished tasks' writes against it, and makes it point.checkpoint_id. A point that
// continues the latest checkpoint saves only while the thread's latest is still
// point.checkpoint_id: when another writer saved meanwhile, the store throws
// CheckpointConflictError and nothing of the point is kept. `metadata`
// (an object) says where the checkpoint came from; the point's tasks and interrupt join it.
// The last save of a run that holds the thread in `store` lets the thread go with it when
// `releasing` is its hold: saved after it, the finished tasks' writes keep the hold until then.
void save_run_point(CheckpointStore& store, const std::string& thread_id, RunPoint& point,
                    CheckpointPhase phase, const std::string& current_node, json metadata,
                    ThreadHold* releasing = nullptr);

}  // namespace brindlax::graph
