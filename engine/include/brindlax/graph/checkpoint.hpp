#pragma once

// Checkpoint records: the snapshot of one thread's graph state, and the writes one task made
// before the checkpoint of its super-step was taken. Both are plain values; every hand-over
// between the engine, its stores and Python copies them, except the channel values, which are
// immutable and shared with the state they were taken of (CheckpointValues).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlax/graph/channel_value.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// A checkpoint's channel values: an object of channel name -> value, each value shared, or,
// in a record made by hand, any other JSON value (null when nothing was set).
class CheckpointValues {
  public:
    using Channels = std::map<std::string, ChannelValue>;

    CheckpointValues() = default;
    // An object is split into its channels; any other value is kept as it is.
    CheckpointValues(json values);  // NOLINT(google-explicit-constructor): records read as JSON
    explicit CheckpointValues(Channels channels);

    // The channels, or null when the values are not an object.
    const Channels* channels() const { return channels_ ? &*channels_ : nullptr; }
    // The values as one JSON value (a copy of each channel's value).
    json to_json() const;

  private:
    std::optional<Channels> channels_;
    json other_;  // when the values are not an object
};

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
    CheckpointValues channel_values;  // channel name -> value
    json channel_versions;            // channel name -> version
    std::string parent_id;            // empty for a thread's first checkpoint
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

// The metadata keys under which a checkpoint names the requests (RunConfig::request_id) it
// belongs to: the request whose run started its turn, and the request of the resume that saved
// it, when that resume named one of its own. The database stores index both.
inline constexpr const char* kTurnRequestKey = "request_id";
inline constexpr const char* kResumeRequestKey = "resume_request_id";

// The request the checkpoint's metadata names under `key` (a string there); empty when none.
std::string named_request(const Checkpoint& checkpoint, const char* key);
// Whether the checkpoint names `request_id` (not empty) under either key.
bool belongs_to_request(const Checkpoint& checkpoint, const std::string& request_id);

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
