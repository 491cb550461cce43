#pragma once

// Checkpoint records: the snapshot of one thread's graph state, and the writes one task made
// before the checkpoint of its super-step was taken. Both are plain values; every hand-over
// between the engine, its stores and Python copies them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::graph {

// Where in a super-step a checkpoint was taken.
enum class CheckpointPhase : std::int32_t {
    Before = 0,         // before the next nodes run
    After = 1,          // after a node ran, before routing
    Completed = 2,      // the step finished
    NodeInterrupt = 3,  // a node interrupted the run
    Updated = 4,        // written by a state update, not by a run
};

// For each join node, the names of the predecessors that have arrived so far.
using BarrierState = std::map<std::string, std::set<std::string>>;

inline constexpr std::uint32_t kCheckpointSchemaVersion = 4;

struct Checkpoint {
    std::string id;
    std::string thread_id;
    json channel_values;    // channel name -> value
    json channel_versions;  // channel name -> version
    std::string parent_id;  // empty for a thread's first checkpoint
    std::string current_node;
    std::vector<std::string> next_nodes;
    CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
    BarrierState barrier_state;
    json metadata;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;
    std::uint32_t schema_version = kCheckpointSchemaVersion;

    // A new id: a version-7 UUID in its usual text form. Ids made later sort after earlier
    // ones (to the millisecond), and the random part keeps them unique across processes.
    static std::string generate_id();
};

// The writes of one task of a super-step, kept until the step's checkpoint exists, so a run
// that stopped mid-step can resume without running the finished tasks again.
struct PendingWrite {
    std::string task_id;
    std::string task_path;
    std::string node_name;
    json writes;
    json command;
    json sends;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;
};

}  // namespace brindlax::graph
