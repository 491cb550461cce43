#pragma once

// Long array values as the database stores keep them: content-addressed pieces, so that a step
// appending to a long conversation stores what it appended, not the conversation again.
//
// An array of at least ChannelValue::kChunkSize elements is kept as a tree of four tiers:
//   root   {"spine": <hash>, "tail": [the elements after the last full chunk]}
//   spine  {"chunks": [<chunk hash>...], "groups": [<group hash>...]}: every full chunk, as the
//          hashes of full groups of 32 chunks, then of the chunks after the last full group
//   group  [<chunk hash> x 32]
//   chunk  [<element> x 32]
// Each piece is addressed by the SHA-256 of its tier's name, a newline and its JSON text, so a
// piece never shares a hash with a whole value (whose text is JSON) nor with a piece of another
// tier. Appending one element makes a new root; a new spine only when a chunk fills (every 32
// appends); a new group every 1,024. Everything else is shared with the values before.
//
// The chunks are ChannelValue's own chunks, so a full chunk's digests are derived once and kept
// on the chunk (ChannelChunk::stored), and a value rebuilt from pieces shares its chunks with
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

enum class PieceTier : std::int32_t { Root = 0, Spine = 1, Group = 2, Chunk = 3 };
inline constexpr std::size_t kPieceTiers = 4;

// Whether a channel value is kept as pieces (else as one whole blob). Decided by the value
// alone, so equal values get the same stored form in every process.
bool stored_as_pieces(const ChannelValue& value);

struct PieceRef {
    std::string hash;  // lower-case hex
    PieceTier tier = PieceTier::Root;
    // Which group or chunk of the value being saved (group or chunk number); unused otherwise.
    std::size_t index = 0;
};

struct ChunkDigests;

// The pieces of one long array value being saved. Cheap to make for a value that shares its
// full chunks with one saved before: it derives the root and at most what the latest appends
// added; the text of any other piece is made only when asked for (a database lacking it).
class ArrayPieces {
  public:
    explicit ArrayPieces(const ChannelValue& value);

    PieceRef root() const { return {root_hash_, PieceTier::Root, 0}; }
    const std::string& root_text() const { return root_text_; }
    // A piece of this value: its JSON text, and the distinct pieces it lists.
    std::string text(const PieceRef& piece) const;
    std::vector<PieceRef> children(const PieceRef& piece) const;

  private:
    std::string chunk_hash(std::size_t chunk) const;

    ChannelValue value_;
    std::shared_ptr<const ChunkDigests> last_;  // those of the last full chunk
    std::string root_hash_;
    std::string root_text_;
};

// The distinct pieces a stored piece lists, read from its text. Throws the "damaged record"
// runtime_error when the text is not a piece of its tier.
std::vector<PieceRef> listed_pieces(PieceTier tier, std::string_view text);

// Reads the texts of the given pieces of one tier from a database: hash -> text, leaving out
// those it does not hold.
using FetchPieces = std::function<std::map<std::string, std::string>(
    PieceTier tier, const std::set<std::string>& hashes)>;

// Rebuilds the array values whose root pieces are given (hash -> text), fetching the pieces
// below them tier by tier (one fetch per tier). Each piece is checked against its hash; a
// missing or altered piece throws the "damaged record" runtime_error.
std::map<std::string, ChannelValue> rebuild_arrays(const std::map<std::string, std::string>& roots,
                                                   const FetchPieces& fetch);

}  // namespace brindlax::graph::storage
