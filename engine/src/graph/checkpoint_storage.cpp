/*
 * Converts checkpoints and pending writes to and from the text-and-hash records that checkpoint
 * stores keep, and rejects values a store cannot hold. encode_checkpoint validates the identity
 * text first, then encodes next_nodes and the barrier state (checking their names as it goes),
 * then checks the remaining contents, and only then copies fields and encodes channel values.
 * require_storable runs the same checks in the same order without keeping the result, so a given
 * checkpoint fails at the same point either way. Decoding parses each stored text, and any text
 * that does not parse or has the wrong shape becomes a runtime_error naming the damaged field.
 */
#include "brindlax/graph/checkpoint_storage.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "brindlax/json_text.hpp"
#include "brindlax/utf8.hpp"
#include "checkpoint_segments.hpp"
#include "qarn/digest.hpp"

namespace brindlax::graph::storage {
namespace {

[[noreturn]] void throw_non_finite(std::string_view what) {
    throw std::invalid_argument(
        std::string(what) +
        " holds a NaN or infinite number, which a checkpoint store cannot keep");
}

// Rejects NaN and infinities before writing, so the JSON text never has to represent them.
std::string storable_json(const json& value, std::string_view what) {
    if (has_non_finite_number(value)) throw_non_finite(what);
    return json_text(value);
}

std::string blob_hash(std::string_view value) { return qarn::sha256_hex(value); }

// A JSON array of the names, each checked as `what`.
template <class Names>
void append_names(std::string& out, const Names& names, std::string_view what) {
    out += '[';
    bool first = true;
    for (const auto& name : names) {
        require_storable_text(name, what);
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
    }
    out += ']';
}

std::string encode_names(const std::vector<std::string>& names, std::string_view what) {
    std::string encoded;
    append_names(encoded, names, what);
    return encoded;
}

// An object of arrays, in the order of both sets' names: as the JSON of the same maps writes it.
std::string encode_barrier_state(const BarrierState& barrier_state) {
    // A size above 1 means something follows the opening brace, so a comma is needed; an empty
    // state gives "{}".
    std::string encoded = "{";
    for (const auto& [join_node, arrived] : barrier_state) {
        require_storable_text(join_node, "Checkpoint.barrier_state");
        if (encoded.size() > 1) encoded += ',';
        append_json_string(encoded, join_node);
        encoded += ':';
        append_names(encoded, arrived, "Checkpoint.barrier_state");
    }
    return encoded + '}';
}

// The flags each value keeps answer for NaN without walking the unchanged values again.
void require_storable_values(const CheckpointValues& values) {
    // A null channels() means the values are not split into channels, so the whole JSON value has
    // to be walked.
    const auto* channels = values.channels();
    if (!channels) {
        if (has_non_finite_number(values.to_json())) throw_non_finite("Checkpoint.channel_values");
        return;
    }
    for (const auto& [channel, value] : *channels) {
        require_storable_text(channel, "A channel name in Checkpoint.channel_values");
        if (value.holds_non_finite_number()) throw_non_finite("Checkpoint.channel_values");
    }
}

// Call after require_storable_values.
void encode_channel_values(const CheckpointValues& values, std::size_t longest_unhashed,
                           StoredCheckpoint& stored) {
    // Each channel becomes one entry in stored.channels, appended to whatever is already there. A
    // value stored as segments keeps its root hash, its root text and the shared segments. Any
    // other value is dumped, and its text is hashed only when it is longer than longest_unhashed.
    // With 64, a 65-byte text gets a hash and a 64-byte one keeps an empty hash.
    const auto* channels = values.channels();
    if (!channels) {
        stored.channel_values = json_text(values.to_json());
        return;
    }
    for (const auto& [channel, value] : *channels) {
        if (stored_as_segments(value)) {
            auto segments = std::make_shared<const ArraySegments>(value);
            stored.channels.push_back(
                {channel, segments->root().hash, segments->root_text(), segments, std::nullopt});
            continue;
        }
        std::string text = value.dump();
        std::string hash = text.size() > longest_unhashed ? blob_hash(text) : std::string();
        stored.channels.push_back(
            {channel, std::move(hash), std::move(text), nullptr, std::nullopt});
    }
}

// Parse failures become runtime_error, so a damaged row is told apart from the invalid_argument
// thrown for bad input on save.
json parse_stored(const std::string& text, std::string_view what) {
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        throw std::runtime_error("A stored checkpoint record is damaged: " + std::string(what) +
                                 " is not valid JSON (" + error.what() + ")");
    }
}

[[noreturn]] void throw_damaged(std::string_view what) {
    throw std::runtime_error("A stored checkpoint record is damaged: " + std::string(what) +
                             " has the wrong shape");
}

// Expects a JSON array of strings, and an empty array gives an empty vector; anything else is
// reported as damaged.
std::vector<std::string> decode_names(const std::string& text, std::string_view what) {
    const json names = parse_stored(text, what);
    if (!names.is_array()) throw_damaged(what);
    std::vector<std::string> decoded;
    for (const auto& name : names) {
        if (!name.is_string()) throw_damaged(what);
        decoded.push_back(name.get<std::string>());
    }
    return decoded;
}

BarrierState decode_barrier_state(const std::string& text) {
    const json encoded = parse_stored(text, "barrier_state");
    if (!encoded.is_object()) throw_damaged("barrier_state");
    // decoded[join_node] creates the entry before any name is read, so a join node with an empty
    // array is still kept.
    BarrierState decoded;
    for (const auto& [join_node, arrived] : encoded.items()) {
        if (!arrived.is_array()) throw_damaged("barrier_state");
        auto& names = decoded[join_node];
        for (const auto& name : arrived) {
            if (!name.is_string()) throw_damaged("barrier_state");
            names.insert(name.get<std::string>());
        }
    }
    return decoded;
}

// channel_values holds the values when they are not an object; an object there holds the
// channels kept in the checkpoint's row, beside those in `channels`.
CheckpointValues decode_channel_values(const StoredCheckpoint& stored) {
    // Channels from the row's object go in first, and entries in stored.channels replace any of
    // the same name. An entry uses its rebuilt value when present and otherwise parses its stored
    // text.
    CheckpointValues::Channels channels;
    if (stored.channel_values) {
        json values = parse_stored(*stored.channel_values, "channel_values");
        // A non-object value cannot be split into channels, so finding separate channel entries
        // beside it means the record is damaged.
        if (!values.is_object()) {
            if (!stored.channels.empty()) throw_damaged("channel_values");
            return values;
        }
        for (auto& [channel, value] : values.items())
            channels.insert_or_assign(channel, ChannelValue(std::move(value)));
    }
    for (const auto& channel : stored.channels) {
        channels.insert_or_assign(
            channel.channel, channel.rebuilt
                                 ? *channel.rebuilt
                                 : ChannelValue(parse_stored(channel.value, "a channel value")));
    }
    return CheckpointValues(std::move(channels));
}

// Whether the eight bytes at `bytes` are all ASCII and none is NUL.
bool is_ascii_without_nul(const char* bytes) {
    constexpr std::uint64_t kLowBits = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    // Uses the standard zero-byte test: the expression is nonzero exactly when some byte of the
    // word is zero. The high-bit mask separately checks that every byte is below 0x80.
    const bool has_nul = ((word - kLowBits) & ~word & kHighBits) != 0;
    return (word & kHighBits) == 0 && !has_nul;
}

// What require_storable checks before a checkpoint's names and barrier state, and after them:
// encode_checkpoint checks those two as it encodes them, once.
void require_storable_identity(const Checkpoint& checkpoint) {
    // An empty id is rejected before the text checks, with advice on how to fix it.
    if (checkpoint.id.empty()) {
        throw std::invalid_argument(
            "Checkpoint.id is empty: give the checkpoint an id (Checkpoint.generate_id()) before "
            "saving it");
    }
    require_storable_text(checkpoint.id, "Checkpoint.id");
    require_storable_text(checkpoint.thread_id, "Checkpoint.thread_id");
    require_storable_text(checkpoint.parent_id, "Checkpoint.parent_id");
    require_storable_text(checkpoint.current_node, "Checkpoint.current_node");
}

void require_storable_contents(const Checkpoint& checkpoint) {
    // Checks the JSON fields for NaN and infinities, checks the request ids held in metadata as
    // text, and then checks channel values.
    if (has_non_finite_number(checkpoint.channel_versions))
        throw_non_finite("Checkpoint.channel_versions");
    if (has_non_finite_number(checkpoint.metadata)) throw_non_finite("Checkpoint.metadata");
    // Ids the stores look up, as they look up thread and checkpoint ids.
    for (const char* key : {kTurnRequestKey, kResumeRequestKey})
        require_storable_text(named_request(checkpoint, key),
                              "A request id in Checkpoint.metadata");
    require_storable_values(checkpoint.channel_values);
}

}  // namespace

// Throws invalid_argument on a NUL byte or on invalid UTF-8, and empty text passes. The text is
// scanned eight bytes at a time while every byte is ASCII and none is NUL, and otherwise one byte
// or one UTF-8 sequence at a time. For example, "abcdefgh" followed by two non-ASCII bytes clears
// the first eight bytes in one step; it then falls back because i + 8 exceeds 10, and advances by
// whatever length utf8_sequence_length reports.
void require_storable_text(std::string_view text, std::string_view what) {
    for (std::size_t i = 0; i < text.size();) {
        // Ids and names are mostly ASCII, which needs no sequence check: eight bytes at a time.
        if (i + 8 <= text.size() && is_ascii_without_nul(text.data() + i)) {
            i += 8;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0) {
            throw std::invalid_argument(std::string(what) +
                                        " contains a NUL character, which a checkpoint store "
                                        "cannot keep");
        }
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // A length of zero means no valid sequence starts at i.
        const std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) {
            throw std::invalid_argument(std::string(what) + " is not valid UTF-8 text");
        }
        i += length;
    }
}

void require_list_limit(std::int32_t limit) {
    // Zero is allowed; only negative limits are refused.
    if (limit < 0)
        throw std::invalid_argument("limit must be zero or more, got " + std::to_string(limit));
}

void require_storable(const Checkpoint& checkpoint) {
    // The encoded names and barrier state are thrown away here: the calls are made only for the
    // checks they run.
    require_storable_identity(checkpoint);
    encode_names(checkpoint.next_nodes, "Checkpoint.next_nodes");
    encode_barrier_state(checkpoint.barrier_state);
    require_storable_contents(checkpoint);
}

StoredCheckpoint encode_checkpoint(const Checkpoint& checkpoint, std::size_t longest_unhashed) {
    require_storable_identity(checkpoint);
    StoredCheckpoint stored;
    stored.next_nodes = encode_names(checkpoint.next_nodes, "Checkpoint.next_nodes");
    stored.barrier_state = encode_barrier_state(checkpoint.barrier_state);
    // Must come before encode_channel_values, which relies on the channels having been checked
    // already.
    require_storable_contents(checkpoint);
    stored.id = checkpoint.id;
    stored.thread_id = checkpoint.thread_id;
    stored.parent_id = checkpoint.parent_id;
    stored.current_node = checkpoint.current_node;
    // The phase is stored as its integer value, and decode_checkpoint casts it back.
    stored.interrupt_phase = static_cast<std::int32_t>(checkpoint.interrupt_phase);
    stored.channel_versions = json_text(checkpoint.channel_versions);
    stored.metadata = json_text(checkpoint.metadata);
    encode_channel_values(checkpoint.channel_values, longest_unhashed, stored);
    stored.step = checkpoint.step;
    stored.timestamp = checkpoint.timestamp;
    stored.schema_version = checkpoint.schema_version;
    return stored;
}

Checkpoint decode_checkpoint(const StoredCheckpoint& stored) {
    Checkpoint checkpoint;
    checkpoint.id = stored.id;
    checkpoint.thread_id = stored.thread_id;
    // Each parse_stored call throws on damaged text, so a partly decoded checkpoint is never
    // returned.
    checkpoint.channel_values = decode_channel_values(stored);
    checkpoint.channel_versions = parse_stored(stored.channel_versions, "channel_versions");
    checkpoint.parent_id = stored.parent_id;
    checkpoint.current_node = stored.current_node;
    checkpoint.next_nodes = decode_names(stored.next_nodes, "next_nodes");
    checkpoint.interrupt_phase = static_cast<CheckpointPhase>(stored.interrupt_phase);
    checkpoint.barrier_state = decode_barrier_state(stored.barrier_state);
    checkpoint.metadata = parse_stored(stored.metadata, "metadata");
    checkpoint.step = stored.step;
    checkpoint.timestamp = stored.timestamp;
    checkpoint.schema_version = stored.schema_version;
    return checkpoint;
}

StoredWrite encode_write(const PendingWrite& write) {
    // Writes are kept per task, so an empty task id is refused before any other check.
    if (write.task_id.empty()) {
        throw std::invalid_argument(
            "PendingWrite.task_id is empty: a pending write is kept per task, so it needs the id "
            "of its task");
    }
    require_storable_text(write.task_id, "PendingWrite.task_id");
    require_storable_text(write.task_path, "PendingWrite.task_path");
    require_storable_text(write.node_name, "PendingWrite.node_name");
    // Each JSON field is checked for NaN and infinities before it is turned into text.
    return {write.task_id,
            write.task_path,
            write.node_name,
            storable_json(write.writes, "PendingWrite.writes"),
            storable_json(write.command, "PendingWrite.command"),
            storable_json(write.sends, "PendingWrite.sends"),
            write.step,
            write.timestamp};
}

PendingWrite decode_write(const StoredWrite& stored) {
    PendingWrite write;
    write.task_id = stored.task_id;
    write.task_path = stored.task_path;
    write.node_name = stored.node_name;
    write.writes = parse_stored(stored.writes, "writes");
    write.command = parse_stored(stored.command, "command");
    write.sends = parse_stored(stored.sends, "sends");
    write.step = stored.step;
    write.timestamp = stored.timestamp;
    return write;
}

}  // namespace brindlax::graph::storage
