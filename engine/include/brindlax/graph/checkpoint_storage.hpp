#pragma once

// The storage form every checkpoint store of this library shares (docs/checkpoints.md).
//
// A checkpoint is kept as text and integer columns. Its channel values, when they form an
// object, are split per channel into content-addressed blobs: a value saved by many
// checkpoints is kept once, under the SHA-256 of its JSON text, and counted by references. A
// long array is kept as segments instead (engine/src/graph/checkpoint_segments.hpp), so that values
// appended to one another share all but their last segments.
//
// Encoding checks what the databases could not keep faithfully and throws
// std::invalid_argument naming the field: an empty checkpoint id or task id, text that is not
// UTF-8 or holds a NUL byte, a number that JSON text cannot hold (NaN, infinity).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/checkpoint.hpp"

namespace brindlax::graph::storage {

class ArraySegments;

// One channel of a checkpoint: its value whole, or the root of its segments.
struct StoredChannel {
    std::string channel;
    std::string hash;   // lower-case hex SHA-256 of value (of the root segment: see ArraySegments)
    std::string value;  // JSON text: the value, or its root segment
    // Saving a long array: its segments, `hash` and `value` being its root's.
    std::shared_ptr<const ArraySegments> segments;
    // Loading: the value rebuilt from its segments, when it was stored as segments.
    std::optional<ChannelValue> rebuilt;
};

struct StoredCheckpoint {
    std::string id;
    std::string thread_id;
    std::string parent_id;
    std::string current_node;
    std::string next_nodes;  // JSON array of names
    std::int32_t interrupt_phase = 0;
    std::string barrier_state;     // JSON object: join node -> array of names
    std::string channel_versions;  // JSON
    std::string metadata;          // JSON
    // The channel values as JSON text when they are not an object. Otherwise the values are in
    // `channels`, except those kept in the checkpoint's row, which are here as a JSON object
    // (absent when there are none).
    std::optional<std::string> channel_values;
    std::vector<StoredChannel> channels;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;
    std::uint32_t schema_version = 0;
};

struct StoredWrite {
    std::string task_id;
    std::string task_path;
    std::string node_name;
    std::string writes;   // JSON
    std::string command;  // JSON
    std::string sends;    // JSON
    std::int64_t step = 0;
    std::int64_t timestamp = 0;
};

// Throws std::invalid_argument for what encode_checkpoint would refuse, without encoding.
void require_storable(const Checkpoint& checkpoint);
// A channel whose whole value's text is at most `longest_unhashed` bytes gets no hash: a caller
// that keeps such values in the checkpoint's row needs none.
StoredCheckpoint encode_checkpoint(const Checkpoint& checkpoint, std::size_t longest_unhashed = 0);
// Reads `channels` by their values (or rebuilt values); their hashes are not needed.
Checkpoint decode_checkpoint(const StoredCheckpoint& stored);

StoredWrite encode_write(const PendingWrite& write);
PendingWrite decode_write(const StoredWrite& stored);

// Checks one text the stores keep or look up (a thread or checkpoint id), as encoding does.
void require_storable_text(std::string_view text, std::string_view what);
// Checks a history length: zero or more.
void require_list_limit(std::int32_t limit);

}  // namespace brindlax::graph::storage
