#pragma once

// Long array values as the database stores keep them: content-addressed segments, so that a step
// appending to a long conversation stores what it appended, not the conversation again.
//
// An array of at least ChannelValue::kChunkSize elements is kept as a tree of four tiers:
//   root   {"spine": <hash>, "tail": [the elements after the last full chunk]}
//   spine  {"chunks": [<chunk hash>...], "groups": [<group hash>...]}: every full chunk, as the
//          hashes of full groups of 32 chunks, then of the chunks after the last full group
//   group  [<chunk hash> x 32]
//   chunk  [<element> x 32]
// Each segment is addressed by the SHA-256 of its tier's name, a newline and its JSON text, so a
// segment never shares a hash with a whole value (whose text is JSON) nor with a segment of another
// tier. Appending one element makes a new root; a new spine only when a chunk fills (every 32
// appends); a new group every 1,024. Everything else is shared with the values before.
//
// The chunks are ChannelValue's own chunks, so a full chunk's digests are derived once and kept
// on the chunk (ChannelChunk::stored), and a value rebuilt from segments shares its chunks with
// every other value rebuilt by the same read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/channel_value.hpp"

namespace brindlax::graph::storage {

enum class SegmentTier : std::int32_t { Root = 0, Spine = 1, Group = 2, Chunk = 3 };
inline constexpr std::size_t kSegmentTiers = 4;

// Whether a channel value is kept as segments (else as one whole blob). Decided by the value
// alone, so equal values get the same stored form in every process.
bool stored_as_segments(const ChannelValue& value);

struct SegmentRef {
    std::string hash;  // lower-case hex
    SegmentTier tier = SegmentTier::Root;
    // Which group or chunk of the value being saved (group or chunk number); unused otherwise.
    std::size_t index = 0;
};

struct ChunkDigests;

// The segments of one long array value being saved. Cheap to make for a value that shares its
// full chunks with one saved before: it derives the root and at most what the latest appends
// added; the text of any other segment is made only when asked for (a database lacking it).
class ArraySegments {
  public:
    explicit ArraySegments(const ChannelValue& value);

    SegmentRef root() const { return {root_hash_, SegmentTier::Root, 0}; }
    const std::string& root_text() const { return root_text_; }
    // A segment of this value: its JSON text, and the distinct segments it lists.
    std::string text(const SegmentRef& segment) const;
    std::vector<SegmentRef> children(const SegmentRef& segment) const;
    // Whether the segment is likely new to a database this process saves to: the root always,
    // the others when this value's save derived their digests (they hold chunks no earlier save
    // in this process had). A guess: a store must still check it.
    bool presumed_new(const SegmentRef& segment) const;

  private:
    std::string chunk_hash(std::size_t chunk) const;

    ChannelValue value_;
    std::size_t first_derived_ = 0;  // the first full chunk whose digests this save derived
    std::shared_ptr<const ChunkDigests> last_;  // those of the last full chunk
    std::string root_hash_;
    std::string root_text_;
};

// The distinct segments a stored segment lists, read from its text. Throws the "damaged record"
// runtime_error when the text is not a segment of its tier.
std::vector<SegmentRef> listed_segments(SegmentTier tier, std::string_view text);

// Reads the texts of the given segments of one tier from a database: hash -> text, leaving out
// those it does not hold.
using FetchSegments = std::function<std::map<std::string, std::string>(
    SegmentTier tier, const std::set<std::string>& hashes)>;

// Rebuilds the array values whose root segments are given (hash -> text), fetching the segments
// below them tier by tier (one fetch per tier). Each segment is checked against its hash; a
// missing or altered segment throws the "damaged record" runtime_error.
std::map<std::string, ChannelValue> rebuild_arrays(const std::map<std::string, std::string>& roots,
                                                   const FetchSegments& fetch);

}  // namespace brindlax::graph::storage
