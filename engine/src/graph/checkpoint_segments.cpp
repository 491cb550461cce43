/*
 * Turns long channel array values into a four-tier tree of hashed segments (root, spine, groups,
 * chunks) for saving, and rebuilds values from such segments on load. On save, ArraySegments calls
 * last_digests to extend the digests already kept on earlier full chunks, then builds the root
 * text from the spine hash and the partial tail; other segment texts are made only on request
 * through text and children. On load, rebuild_arrays checks and parses the roots, then fetches
 * spines, groups and chunks one tier at a time, verifying each against its hash, and assembles
 * values through PlacedChunks. The digests kept on a chunk link both paths: a rebuilt value's last
 * chunk receives them, so a later save derives only what was appended.
 */
#include "checkpoint_segments.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/json_text.hpp"
#include "qarn/digest.hpp"

namespace brindlax::graph::storage {

// The digests kept on a full chunk (ChannelChunk::stored): its own, and those of the spine of
// the full chunks up to and including it. A chunk holds one place in its array, always after
// the same chunks, so these never depend on which value is saved.
struct ChunkDigests {
    std::string chunk;
    std::string spine;
    std::shared_ptr<const std::vector<std::string>> groups;  // the spine's full groups
    std::vector<std::string> chunks;                         // and the chunks after them
};

namespace {

constexpr std::size_t kChunkSize = ChannelValue::kChunkSize;
constexpr std::size_t kGroupSize = 32;  // chunks per group

// kNames is indexed by the tier's numeric value, so its order must match SegmentTier's
// enumerators.
[[noreturn]] void throw_damaged_segment(SegmentTier tier) {
    static constexpr std::string_view kNames[] = {"root", "spine", "group", "chunk"};
    throw std::runtime_error("A stored checkpoint record is damaged: a channel value segment (" +
                             std::string(kNames[static_cast<std::size_t>(tier)]) +
                             ") is missing or malformed");
}

// The tier tag is hashed in front of the text, so identical JSON text stored in two tiers still
// gets two different hashes.
std::string segment_hash(SegmentTier tier, std::string_view text) {
    static constexpr std::string_view kTags[] = {"root\n", "spine\n", "group\n", "chunk\n"};
    std::string tagged(kTags[static_cast<std::size_t>(tier)]);
    tagged += text;
    return qarn::sha256_hex(tagged);
}

// Writes a JSON array of the elements' values straight into `text`, which lets the ArraySegments
// constructor append a tail into the root text it is already building.
void append_elements(std::string& text, const std::vector<SharedElement>& elements) {
    text += '[';
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) text += ',';
        append_json_text(text, elements[i]->value());
    }
    text += ']';
}

std::string chunk_text(const ChannelChunk& chunk) {
    std::string text;
    append_elements(text, chunk.elements);
    return text;
}

std::string spine_text(const ChunkDigests& digests) {
    return json_text(json{{"chunks", digests.chunks}, {"groups", *digests.groups}});
}

// The digests of a full chunk, given those of the chunk before it (none for the first).
std::shared_ptr<const ChunkDigests> derive_digests(const ChannelChunk& chunk,
                                                   const ChunkDigests* before) {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* no_groups = new std::shared_ptr<const std::vector<std::string>>(
        std::make_shared<const std::vector<std::string>>());
    // The result is a fresh object, so the predecessor's digests are never modified; only the
    // groups list may be shared with it.
    auto digests = std::make_shared<ChunkDigests>();
    digests->chunk = segment_hash(SegmentTier::Chunk, chunk_text(chunk));
    // The groups vector is shared with the predecessor until a group fills, so deriving a chunk
    // usually copies only the shorter trailing chunk list.
    digests->groups = before ? before->groups : *no_groups;
    if (before) digests->chunks = before->chunks;
    digests->chunks.push_back(digests->chunk);
    // When the 32nd trailing chunk arrives, the trailing list collapses into a new group. For
    // example, for the chunk at index 31, chunks grows to 32, a group hash of those 32 hashes is
    // appended, and chunks empties, so that spine lists groups [g0] and chunks [].
    if (digests->chunks.size() == kGroupSize) {
        auto groups = std::make_shared<std::vector<std::string>>(*digests->groups);
        groups->push_back(segment_hash(SegmentTier::Group, json_text(json(digests->chunks))));
        digests->groups = std::move(groups);
        digests->chunks.clear();
    }
    digests->spine = segment_hash(SegmentTier::Spine, spine_text(*digests));
    return digests;
}

const ChunkDigests* kept_digests(const ChannelChunk& chunk) {
    return static_cast<const ChunkDigests*>(chunk.stored.get().get());
}

// The digests of the last of `chunks`, deriving (and keeping) those of the chunks after the
// last one that has them; `first_missing` is set to the first of those.
std::shared_ptr<const ChunkDigests> last_digests(const ChannelValue::Chunks& chunks,
                                                 std::size_t& first_missing) {
    // Scans backwards for the last chunk that already carries digests; everything after it must be
    // derived in order, because each chunk's digests depend on the previous chunk's.
    first_missing = chunks.size();
    while (first_missing > 0 && !kept_digests(*chunks[first_missing - 1])) --first_missing;
    std::shared_ptr<const void> kept =
        first_missing > 0 ? chunks[first_missing - 1]->stored.get() : nullptr;
    for (std::size_t i = first_missing; i < chunks.size(); ++i) {
        const auto* before = static_cast<const ChunkDigests*>(kept.get());
        // Whatever offer returns becomes the base for the next chunk, so each derivation builds on
        // the digests that the chunk actually keeps.
        kept = chunks[i]->stored.offer(derive_digests(*chunks[i], before));
    }
    return std::static_pointer_cast<const ChunkDigests>(kept);
}

// Keeps the first segment for each hash and drops later repeats, preserving order. For example, a
// group whose chunks all have equal content lists that chunk only once, with its first index.
std::vector<SegmentRef> distinct(std::vector<SegmentRef> segments) {
    std::set<std::string> seen;
    std::erase_if(segments,
                  [&](const SegmentRef& segment) { return !seen.insert(segment.hash).second; });
    return segments;
}

// Parses a stored segment's text, which must be JSON of the given shape.
json parse_segment(SegmentTier tier, std::string_view text) {
    // Parses without exceptions; malformed text comes back discarded and is reported as a damaged
    // segment of this tier.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw_damaged_segment(tier);
    return parsed;
}

bool is_hash(const json& value) {
    return value.is_string() && qarn::is_sha256_hex(value.get_ref<const std::string&>());
}

// Requires an array of at most max_size entries, each one a hash string; any other shape marks the
// tier as damaged.
std::vector<std::string> hash_list(const json& list, SegmentTier tier, std::size_t max_size) {
    if (!list.is_array() || list.size() > max_size) throw_damaged_segment(tier);
    std::vector<std::string> hashes;
    for (const auto& item : list) {
        if (!is_hash(item)) throw_damaged_segment(tier);
        hashes.push_back(item.get<std::string>());
    }
    return hashes;
}

struct Root {
    std::string spine;
    std::vector<SharedElement> tail;
};

struct Spine {
    std::vector<std::string> groups;
    std::vector<std::string> chunks;
};

Root parse_root(std::string_view text) {
    json parsed = parse_segment(SegmentTier::Root, text);
    // A root must be an object with exactly the two keys, and its tail must stay shorter than one
    // chunk, because a full tail would have been stored as a chunk.
    if (!parsed.is_object() || parsed.size() != 2 || !parsed.contains("spine") ||
        !is_hash(parsed["spine"]) || !parsed.contains("tail") || !parsed["tail"].is_array() ||
        parsed["tail"].size() >= kChunkSize) {
        throw_damaged_segment(SegmentTier::Root);
    }
    Root root{parsed["spine"].get<std::string>(), {}};
    for (auto& element : parsed["tail"])
        root.tail.push_back(std::make_shared<const ChannelElement>(std::move(element)));
    return root;
}

Spine parse_spine(std::string_view text) {
    const json parsed = parse_segment(SegmentTier::Spine, text);
    if (!parsed.is_object() || parsed.size() != 2 || !parsed.contains("groups") ||
        !parsed.contains("chunks")) {
        throw_damaged_segment(SegmentTier::Spine);
    }
    // The trailing chunk list is limited to 31 entries, since a 32nd chunk always forms a group; a
    // spine listing nothing is rejected, so a rebuilt value has at least one full chunk.
    Spine spine{hash_list(parsed["groups"], SegmentTier::Spine, SIZE_MAX),
                hash_list(parsed["chunks"], SegmentTier::Spine, kGroupSize - 1)};
    if (spine.groups.empty() && spine.chunks.empty()) throw_damaged_segment(SegmentTier::Spine);
    return spine;
}

std::vector<std::string> parse_group(std::string_view text) {
    auto chunks =
        hash_list(parse_segment(SegmentTier::Group, text), SegmentTier::Group, kGroupSize);
    // A group must list exactly 32 chunk hashes, unlike the trailing list on the spine.
    if (chunks.size() != kGroupSize) throw_damaged_segment(SegmentTier::Group);
    return chunks;
}

std::shared_ptr<const ChannelChunk> parse_chunk(std::string_view text) {
    json parsed = parse_segment(SegmentTier::Chunk, text);
    if (!parsed.is_array() || parsed.size() != kChunkSize)
        throw_damaged_segment(SegmentTier::Chunk);
    std::vector<SharedElement> elements;
    elements.reserve(kChunkSize);
    for (auto& element : parsed)
        elements.push_back(std::make_shared<const ChannelElement>(std::move(element)));
    return ChannelValue::full_chunk(std::move(elements));
}

// Fetches the segments of one tier and checks each against its hash.
std::map<std::string, std::string> fetch_checked(const FetchSegments& fetch, SegmentTier tier,
                                                 const std::set<std::string>& hashes) {
    // An empty set skips the fetch, so the database is not queried for a tier that no value uses.
    if (hashes.empty()) return {};
    auto texts = fetch(tier, hashes);
    for (const auto& hash : hashes) {
        const auto found = texts.find(hash);
        // Each requested hash must be present, and its text must hash back to it; otherwise a
        // stored row could silently replace a value.
        if (found == texts.end() || segment_hash(tier, found->second) != hash)
            throw_damaged_segment(tier);
    }
    return texts;
}

// Gives the chunks of rebuilt values their objects: values whose chunk hashes agree up to a
// chunk share that chunk's object (and every one before it), but a chunk is never shared
// between places after different chunks, since the digests kept on it depend on them.
class PlacedChunks {
  public:
    // Walks a trie of chunk-hash prefixes. Node 0 is the empty prefix, and the node after
    // chunk_of_ index i is i+1. For example, placing A=[x,y], then B=[x,z], then C=[z] gives A the
    // objects x and y, lets B reuse x and take the parsed z, and gives C a copy of z, because z
    // already sits after x.
    ChannelValue::Chunks place(
        const std::vector<std::string>& order,
        const std::map<std::string, std::shared_ptr<const ChannelChunk>>& parsed) {
        ChannelValue::Chunks full;
        std::size_t node = 0;  // the empty prefix
        for (const auto& hash : order) {
            auto [found, added] = node_after_.try_emplace({node, hash}, chunk_of_.size());
            if (added) {
                const auto& chunk = parsed.at(hash);
                // The first use of a parsed chunk takes the object itself; any later use after a
                // different prefix gets its own copy, so that digests kept on it cannot conflict.
                chunk_of_.push_back(
                    used_.insert(hash).second ? chunk : std::make_shared<ChannelChunk>(*chunk));
            }
            node = found->second + 1;
            full.push_back(chunk_of_[found->second]);
        }
        return full;
    }

  private:
    // Keyed by (prefix node, chunk hash); the value indexes chunk_of_ and also names the next
    // node.
    std::map<std::pair<std::size_t, std::string>, std::size_t> node_after_;  // -> chunk_of_ index
    std::vector<std::shared_ptr<const ChannelChunk>> chunk_of_;
    std::set<std::string> used_;  // hashes whose parsed object has a place already
};

}  // namespace

bool stored_as_segments(const ChannelValue& value) {
    // Depends only on the value's type and length, so any array of at least one full chunk is
    // stored as segments.
    return value.is_array() && value.size() >= kChunkSize;
}

ArraySegments::ArraySegments(const ChannelValue& value)
    : value_(value), last_(last_digests(value.full_chunks(), first_derived_)) {
    // The root text is built by hand, with no JSON serializer, so it matches parse_root's shape:
    // the spine hash, then only the elements outside full chunks.
    root_text_ = R"({"spine":")" + last_->spine + R"(","tail":)";
    value.for_each_chunk([&](const ChannelChunk& chunk, bool full) {
        if (!full) append_elements(root_text_, chunk.elements);
    });
    root_text_ += '}';
    root_hash_ = segment_hash(SegmentTier::Root, root_text_);
}

std::string ArraySegments::chunk_hash(std::size_t chunk) const {
    const ChannelChunk& found = *value_.full_chunks().at(chunk);
    // Reuses the kept digest when one is there; otherwise it hashes the chunk text without keeping
    // the result.
    if (const ChunkDigests* kept = kept_digests(found)) return kept->chunk;
    return segment_hash(SegmentTier::Chunk, chunk_text(found));
}

std::string ArraySegments::text(const SegmentRef& segment) const {
    switch (segment.tier) {
        case SegmentTier::Root:
            return root_text_;
        case SegmentTier::Spine:
            return spine_text(*last_);
        case SegmentTier::Group: {
            std::vector<std::string> chunks;
            // Group g covers full chunks g*32 through g*32+31; the group's text is the JSON list
            // of their hashes, which matches how derive_digests hashed it.
            for (std::size_t i = 0; i < kGroupSize; ++i)
                chunks.push_back(chunk_hash(segment.index * kGroupSize + i));
            return json_text(json(chunks));
        }
        case SegmentTier::Chunk:
            return chunk_text(*value_.full_chunks().at(segment.index));
    }
    throw std::logic_error("unknown segment tier");
}

bool ArraySegments::presumed_new(const SegmentRef& segment) const {
    const std::size_t chunks = value_.full_chunks().size();
    switch (segment.tier) {
        case SegmentTier::Root:
            return true;
        case SegmentTier::Spine:
            // The spine is presumed new whenever this save derived any chunk's digests, since each
            // derivation also made a new spine hash.
            return first_derived_ < chunks;
        case SegmentTier::Group:
            // Group g is presumed new when a chunk inside it was derived. For example, with
            // first_derived_ 40, group 1 (chunks 32 to 63) is new, but group 0 is not.
            return first_derived_ < (segment.index + 1) * kGroupSize;
        case SegmentTier::Chunk:
            return first_derived_ <= segment.index;
    }
    return false;
}

std::vector<SegmentRef> ArraySegments::children(const SegmentRef& segment) const {
    std::vector<SegmentRef> listed;
    switch (segment.tier) {
        case SegmentTier::Root:
            // A root lists only its spine, which is taken from the last full chunk's digests.
            listed.push_back({last_->spine, SegmentTier::Spine, 0});
            break;
        case SegmentTier::Spine: {
            const auto& groups = *last_->groups;
            for (std::size_t g = 0; g < groups.size(); ++g)
                listed.push_back({groups[g], SegmentTier::Group, g});
            // The trailing chunks are numbered after the chunks of all the full groups, so their
            // index is a position in full_chunks.
            for (std::size_t c = 0; c < last_->chunks.size(); ++c)
                listed.push_back(
                    {last_->chunks[c], SegmentTier::Chunk, groups.size() * kGroupSize + c});
            break;
        }
        case SegmentTier::Group:
            for (std::size_t i = 0; i < kGroupSize; ++i) {
                const std::size_t chunk = segment.index * kGroupSize + i;
                listed.push_back({chunk_hash(chunk), SegmentTier::Chunk, chunk});
            }
            break;
        case SegmentTier::Chunk:
            break;
    }
    return distinct(std::move(listed));
}

std::vector<SegmentRef> listed_segments(SegmentTier tier, std::string_view text) {
    std::vector<SegmentRef> listed;
    switch (tier) {
        case SegmentTier::Root:
            listed.push_back({parse_root(text).spine, SegmentTier::Spine, 0});
            break;
        case SegmentTier::Spine: {
            const Spine spine = parse_spine(text);
            // Indexes are left at 0 here, because a segment read back from the database belongs to
            // no value being saved.
            for (const auto& hash : spine.groups) listed.push_back({hash, SegmentTier::Group, 0});
            for (const auto& hash : spine.chunks) listed.push_back({hash, SegmentTier::Chunk, 0});
            break;
        }
        case SegmentTier::Group:
            for (const auto& hash : parse_group(text))
                listed.push_back({hash, SegmentTier::Chunk, 0});
            break;
        case SegmentTier::Chunk:
            break;
    }
    return distinct(std::move(listed));
}

std::map<std::string, ChannelValue> rebuild_arrays(const std::map<std::string, std::string>& roots,
                                                   const FetchSegments& fetch) {
    std::map<std::string, Root> parsed_roots;
    std::set<std::string> spine_hashes;
    for (const auto& [hash, text] : roots) {
        // Roots are checked against their hashes before parsing, the same check that fetch_checked
        // applies to the lower tiers.
        if (segment_hash(SegmentTier::Root, text) != hash) throw_damaged_segment(SegmentTier::Root);
        auto& root = parsed_roots[hash] = parse_root(text);
        spine_hashes.insert(root.spine);
    }

    std::map<std::string, Spine> spines;
    std::set<std::string> group_hashes;
    std::set<std::string> chunk_hashes;
    // Tiers are fetched top-down, because each tier's hashes are known only after the tier above
    // it has been parsed; duplicate hashes across values are fetched once.
    for (const auto& [hash, text] : fetch_checked(fetch, SegmentTier::Spine, spine_hashes)) {
        auto& spine = spines[hash] = parse_spine(text);
        group_hashes.insert(spine.groups.begin(), spine.groups.end());
        chunk_hashes.insert(spine.chunks.begin(), spine.chunks.end());
    }

    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& [hash, text] : fetch_checked(fetch, SegmentTier::Group, group_hashes)) {
        auto& chunks = groups[hash] = parse_group(text);
        chunk_hashes.insert(chunks.begin(), chunks.end());
    }

    std::map<std::string, std::shared_ptr<const ChannelChunk>> chunks;
    for (const auto& [hash, text] : fetch_checked(fetch, SegmentTier::Chunk, chunk_hashes))
        chunks[hash] = parse_chunk(text);

    PlacedChunks placed;
    std::map<std::string, ChannelValue> values;
    for (auto& [hash, root] : parsed_roots) {
        const Spine& spine = spines.at(root.spine);
        std::vector<std::string> order;
        // The chunk order is every full group's 32 hashes followed by the spine's trailing chunks;
        // parse_spine ensures this order is never empty.
        for (const auto& group : spine.groups) {
            const auto& listed = groups.at(group);
            order.insert(order.end(), listed.begin(), listed.end());
        }
        order.insert(order.end(), spine.chunks.begin(), spine.chunks.end());
        ChannelValue::Chunks full = placed.place(order, chunks);
        // The digests offered to the last chunk are rebuilt from the spine just read, so saving
        // this value again, or an extension of it, needs no rehashing of earlier chunks.
        auto digests = std::make_shared<ChunkDigests>();
        digests->chunk = order.back();
        digests->spine = root.spine;
        digests->groups = std::make_shared<const std::vector<std::string>>(spine.groups);
        digests->chunks = spine.chunks;
        full.back()->stored.offer(std::move(digests));
        values.emplace(hash, ChannelValue(std::move(full), std::move(root.tail)));
    }
    return values;
}

}  // namespace brindlax::graph::storage
