/*
 * Turns a RunPoint into a checkpoint and back. read_run_point rebuilds the state from channel
 * values and versions, the answered-call count and interrupt from metadata, the tasks from
 * metadata "tasks" or from next_nodes, and finished results from the store's pending writes.
 * save_run_point does the reverse: it records tasks, interrupt, request ids and the answered count
 * in metadata, then puts one pending write per finished task against the new checkpoint id. A
 * pending write names its task by index and node name, so read_finished must run after the tasks
 * are read. apply_write and apply_channel_value route values through each channel's reducer.
 */
#include "run_point.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "brindlax/graph/message_json.hpp"
#include "thread_hold.hpp"

namespace brindlax::graph {
namespace {

// Written only when the count is above zero; recorded_answered_calls reads a missing key as no
// answered calls.
constexpr const char* ANSWERED_CALLS_KEY = "calls_answered_before";

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Each write becomes {"channel", "value", "mode"}, with the mode spelled by write_mode_name;
// writes_from_json reads this shape back.
json writes_to_json(const ChannelWriteList& writes) {
    json encoded = json::array();
    for (const auto& write : writes) {
        encoded.push_back({{"channel", write.channel},
                           {"value", write.value},
                           {"mode", write_mode_name(write.mode)}});
    }
    return encoded;
}

// Any mode text other than "OVERWRITE" reads as REDUCE. A missing key makes at() throw a json
// exception, which read_run_point turns into invalid_argument.
ChannelWriteList writes_from_json(const json& encoded) {
    ChannelWriteList writes;
    for (const auto& write : encoded) {
        const auto mode = write.at("mode") == "OVERWRITE" ? ChannelWrite::Mode::OVERWRITE
                                                          : ChannelWrite::Mode::REDUCE;
        writes.push_back(
            ChannelWrite{write.at("channel").get<std::string>(), write.at("value"), mode});
    }
    return writes;
}

// task_id is the task's position in point.tasks as decimal text; index 2 becomes "2".
// read_finished parses it back and also checks node_name against the task at that position.
// task_path records whether a Send started the task.
PendingWrite to_pending_write(std::size_t index, const Task& task, const NodeResult& result,
                              std::int64_t step) {
    PendingWrite pending;
    pending.task_id = std::to_string(index);
    pending.task_path = task.send_input ? "send" : "edge";
    pending.node_name = task.node;
    pending.writes = writes_to_json(result.writes);
    // With no Command, pending.command is not set here; from_pending_write rebuilds a Command only
    // from an object.
    if (result.command) {
        pending.command = {{"goto_node", result.command->goto_node},
                           {"updates", writes_to_json(result.command->updates)}};
    }
    pending.sends = json::array();
    for (const auto& send : result.sends)
        pending.sends.push_back({{"target_node", send.target_node}, {"input", send.input}});
    pending.step = step;
    pending.timestamp = now_ms();
    return pending;
}

NodeResult from_pending_write(const PendingWrite& pending) {
    NodeResult result;
    result.writes = writes_from_json(pending.writes);
    if (pending.command.is_object()) {
        result.command = Command{pending.command.at("goto_node").get<std::string>(),
                                 writes_from_json(pending.command.at("updates"))};
    }
    for (const auto& send : pending.sends) {
        result.sends.push_back(Send{send.at("target_node").get<std::string>(), send.at("input")});
    }
    return result;
}

// Only tasks started by a Send carry "input"; read_tasks uses whether the key is present to
// restore send_input.
json tasks_to_json(const std::vector<Task>& tasks) {
    json encoded = json::array();
    for (const auto& task : tasks) {
        json entry = {{"node", task.node}};
        if (task.send_input) entry["input"] = *task.send_input;
        encoded.push_back(std::move(entry));
    }
    return encoded;
}

// Rejects work that a checkpoint names for a node this graph lacks, and Send inputs that are not
// objects. Either case throws invalid_argument naming the checkpoint.
Task checked_task(const CompiledGraph& graph, const Checkpoint& checkpoint, std::string node,
                  std::optional<json> input) {
    if (!graph.nodes.count(node)) {
        throw std::invalid_argument("Checkpoint '" + checkpoint.id + "' has work for node '" +
                                    node + "', which this graph does not have");
    }
    if (input && !input->is_object()) {
        throw std::invalid_argument("Checkpoint '" + checkpoint.id + "' has a Send to '" + node +
                                    "' whose input is not an object");
    }
    return Task{std::move(node), std::move(input)};
}

// The checkpoint's tasks as the engine recorded them, or its next_nodes for a checkpoint
// written elsewhere.
std::vector<Task> read_tasks(const CompiledGraph& graph, const Checkpoint& checkpoint) {
    std::vector<Task> tasks;
    // When metadata has no "tasks" array, next_nodes is used instead. It holds only node names, so
    // tasks rebuilt from it never carry a Send input.
    const json* recorded = checkpoint.metadata.is_object() && checkpoint.metadata.contains("tasks")
                               ? &checkpoint.metadata.at("tasks")
                               : nullptr;
    if (recorded && recorded->is_array()) {
        for (const auto& entry : *recorded) {
            auto input =
                entry.contains("input") ? std::optional<json>(entry.at("input")) : std::nullopt;
            tasks.push_back(checked_task(graph, checkpoint, entry.at("node").get<std::string>(),
                                         std::move(input)));
        }
        return tasks;
    }
    for (const auto& node : checkpoint.next_nodes)
        tasks.push_back(checked_task(graph, checkpoint, node, std::nullopt));
    return tasks;
}

// Keeps a pending write only when its task_id parses as a number, that index is inside the task
// list, and the node name matches. Other writes are skipped. A later write for the same index
// replaces an earlier one.
std::map<std::size_t, NodeResult> read_finished(const std::vector<Task>& tasks,
                                                const Checkpoint& checkpoint,
                                                CheckpointStore& store) {
    std::map<std::size_t, NodeResult> finished;
    for (const auto& pending : store.get_writes(checkpoint.thread_id, checkpoint.id)) {
        std::size_t index = 0;
        try {
            index = std::stoul(pending.task_id);
        } catch (const std::exception&) {
            continue;  // not a task of ours
        }
        if (index < tasks.size() && tasks[index].node == pending.node_name) {
            finished[index] = from_pending_write(pending);
        }
    }
    return finished;
}

// The channel's value after `write`, whose value comes apart so that it can be moved in.
ChannelValue written_value(const CompiledGraph& graph, const GraphState& state,
                           const ChannelWrite& write, json value) {
    auto channel = graph.channels.find(write.channel);
    if (channel == graph.channels.end()) {
        // The channel is looked up before the mode is checked, so even an OVERWRITE to an
        // undeclared channel throws.
        throw std::invalid_argument("The graph has no channel '" + write.channel + "'");
    }
    const ReducerFunction& reducer = channel->second.reducer;
    // OVERWRITE replaces the value. The built-in append extends the current ChannelValue without a
    // JSON round trip. Any other reducer gets the current JSON and the written value.
    if (write.mode == ChannelWrite::Mode::OVERWRITE) return ChannelValue(std::move(value));
    if (is_builtin_append(reducer)) return state.value(write.channel).appended(std::move(value));
    return ChannelValue(reducer(state.get(write.channel), value));
}

}  // namespace

const char* write_mode_name(ChannelWrite::Mode mode) {
    return mode == ChannelWrite::Mode::OVERWRITE ? "OVERWRITE" : "REDUCE";
}

void apply_write(const CompiledGraph& graph, GraphState& state, const ChannelWrite& write) {
    state.apply(write, written_value(graph, state, write, write.value));
}

void apply_write(const CompiledGraph& graph, GraphState& state, ChannelWrite&& write) {
    // The state reads the written value again only to capture native messages.
    if (write.native_messages) return apply_write(graph, state, std::as_const(write));
    // The value is taken out of the write before the call; state.apply still receives the write
    // itself.
    json value = std::move(write.value);
    state.apply(write, written_value(graph, state, write, std::move(value)));
}

void apply_channel_value(const CompiledGraph& graph, GraphState& state, const std::string& channel,
                         const ChannelValue& value) {
    // A placeholder with a null value that carries only the channel name and the REDUCE mode; the
    // real value is passed to state.apply separately.
    const ChannelWrite write{channel, json(), ChannelWrite::Mode::REDUCE};
    auto found = graph.channels.find(channel);
    if (found == graph.channels.end())
        throw std::invalid_argument("The graph has no channel '" + channel + "'");
    const ReducerFunction& reducer = found->second.reducer;
    // The built-in overwrite and append work on the ChannelValue directly. Only a custom reducer
    // needs value.to_json() and the channel's JSON.
    if (is_builtin_overwrite(reducer)) return state.apply(write, value);
    if (is_builtin_append(reducer)) return state.apply(write, state.value(channel).appended(value));
    state.apply(write, ChannelValue(reducer(state.get(channel), value.to_json())));
}

GraphState read_state(const CompiledGraph& graph, const Checkpoint& checkpoint) {
    // Starting from the initial state lets channels missing from the checkpoint keep their initial
    // values.
    GraphState state = graph.initial_state();
    const auto* channels = checkpoint.channel_values.channels();
    if (!channels) return state;
    for (const auto& [name, value] : *channels) {
        if (!state.has_channel(name)) continue;
        // The version stays 0 when channel_versions is not an object, lacks the channel, or holds
        // a non-integer or negative value. For example, {"messages": -1} restores messages at
        // version 0.
        std::uint64_t version = 0;
        if (checkpoint.channel_versions.is_object()) {
            auto recorded = checkpoint.channel_versions.find(name);
            // A store written in Python hands versions back as signed integers.
            if (recorded != checkpoint.channel_versions.end() && recorded->is_number_integer() &&
                recorded->get<std::int64_t>() >= 0) {
                version = recorded->get<std::uint64_t>();
            }
        }
        state.restore(name, value, version);
    }
    return state;
}

AnsweredCalls recorded_answered_calls(const Checkpoint& checkpoint, const GraphState& state) {
    if (!checkpoint.metadata.is_object()) return {};
    const auto count = checkpoint.metadata.find(ANSWERED_CALLS_KEY);
    // A store written in Python hands integers back signed.
    if (count == checkpoint.metadata.end() || !count->is_number_integer() ||
        count->get<std::int64_t>() < 0) {
        return {};
    }
    // The recorded count is paired with the current "messages" value of the state just read.
    return AnsweredCalls(state.value(MESSAGES_CHANNEL), count->get<std::size_t>());
}

void count_answered_calls(RunPoint& point) {
    point.answered.count_on(point.state.value(MESSAGES_CHANNEL));
}

RunPoint read_run_point(const CompiledGraph& graph, const Checkpoint& checkpoint,
                        CheckpointStore& store) {
    RunPoint point;
    point.state = read_state(graph, checkpoint);
    point.answered = recorded_answered_calls(checkpoint, point.state);
    point.barriers = checkpoint.barrier_state;
    point.step = checkpoint.step;
    point.checkpoint_id = checkpoint.id;
    // The point claims the checkpoint as its thread's latest, so its next save goes through
    // save_if_latest against checkpoint.id.
    point.continues_latest = true;
    point.request_id = named_request(checkpoint, kTurnRequestKey);
    point.resume_request_id = named_request(checkpoint, kResumeRequestKey);
    // The engine's own records of the step. A store written in Python, or a database changed
    // by hand, can hand back anything there.
    try {
        // Tasks come first because read_finished matches pending writes against this list by
        // index.
        point.tasks = read_tasks(graph, checkpoint);
        point.finished = read_finished(point.tasks, checkpoint, store);
        if (checkpoint.metadata.is_object())
            point.interrupt = checkpoint.metadata.value("interrupt", json());
    } catch (const json::exception& malformed) {
        throw std::invalid_argument("Checkpoint '" + checkpoint.id +
                                    "' holds malformed task or pending-write records (" +
                                    malformed.what() + ")");
    }
    // value() returns whatever type is stored, so a non-object interrupt gets through the try and
    // is rejected here. Null means there is no interrupt.
    if (!point.interrupt.is_null() && !point.interrupt.is_object()) {
        throw std::invalid_argument("Checkpoint '" + checkpoint.id +
                                    "' holds an interrupt record that is not an object");
    }
    return point;
}

void save_run_point(CheckpointStore& store, const std::string& thread_id, RunPoint& point,
                    CheckpointPhase phase, const std::string& current_node, json metadata,
                    ThreadHold* releasing) {
    Checkpoint checkpoint;
    checkpoint.id = Checkpoint::generate_id();
    checkpoint.thread_id = thread_id;
    CheckpointValues::Channels values;
    checkpoint.channel_versions = json::object();
    // Each channel value is moved out of what versioned_values() returns. Versions go beside them
    // in an object keyed by channel name.
    for (auto& [name, channel] : point.state.versioned_values()) {
        values.emplace(name, std::move(channel.value));
        checkpoint.channel_versions[name] = channel.version;
    }
    checkpoint.channel_values = CheckpointValues(std::move(values));
    // The new checkpoint chains from the one the point was read from or last saved as.
    checkpoint.parent_id = point.checkpoint_id;
    checkpoint.current_node = current_node;
    // next_nodes lists the task nodes, a node sent to twice appearing twice, for readers without
    // metadata "tasks". Send inputs are kept only in that metadata.
    for (const auto& task : point.tasks) checkpoint.next_nodes.push_back(task.node);
    checkpoint.interrupt_phase = phase;
    checkpoint.barrier_state = point.barriers;
    metadata["tasks"] = tasks_to_json(point.tasks);
    if (!point.interrupt.is_null()) metadata["interrupt"] = point.interrupt;
    if (!point.request_id.empty()) metadata[kTurnRequestKey] = point.request_id;
    if (!point.resume_request_id.empty()) metadata[kResumeRequestKey] = point.resume_request_id;
    // Kept while the messages keep those counted; a save reads none of them.
    point.answered.move_to(point.state.value(MESSAGES_CHANNEL));
    if (point.answered.count() > 0) metadata[ANSWERED_CALLS_KEY] = point.answered.count();
    checkpoint.metadata = std::move(metadata);
    checkpoint.step = point.step;
    checkpoint.timestamp = now_ms();

    // A hold is handed to save_last only when no finished writes follow, and save_last is given
    // the latest id to check when the point continues it. When finished tasks' writes must still
    // be put, the hold is not used here, so the thread stays held while they go in.
    if (releasing != nullptr && point.finished.empty()) {
        releasing->save_last(checkpoint, point.continues_latest ? &point.checkpoint_id : nullptr);
    } else if (point.continues_latest) {
        // If this throws, nothing below runs: no pending writes are put and point.checkpoint_id
        // keeps the old id.
        store.save_if_latest(checkpoint, point.checkpoint_id);
    } else {
        store.save(checkpoint);
    }
    // Writes are keyed by task index against the new id, so reading this checkpoint later replays
    // those tasks instead of running them.
    for (const auto& [index, result] : point.finished) {
        store.put_writes(thread_id, checkpoint.id,
                         to_pending_write(index, point.tasks[index], result, point.step));
    }
    // From here the point continues the checkpoint it just saved, even one written with plain
    // save.
    point.checkpoint_id = checkpoint.id;
    point.continues_latest = true;
}

}  // namespace brindlax::graph
