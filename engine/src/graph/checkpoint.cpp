/*
 * Provides checkpoint helpers: channel values that split a json object into per-channel
 * ChannelValues, time-ordered random checkpoint ids, and lookup of the request ids stored in a
 * checkpoint's metadata.
 */
#include "brindlax/graph/checkpoint.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace brindlax::graph {
namespace {

// Straight from the kernel on every call: a generator state in the process would be copied
// into forked children, which could then make the same ids.
void fill_random(std::uint8_t* bytes, std::size_t size) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop runs until every
    // byte is filled, retrying on EINTR and throwing on any other failure.
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(
                "Could not make a checkpoint id: the system has no randomness to give");
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

// A json object is split into one ChannelValue per key. Any other json is kept whole in other_
// while channels_ stays empty, and to_json uses that to return it unchanged.
CheckpointValues::CheckpointValues(json values) {
    if (!values.is_object()) {
        other_ = std::move(values);
        return;
    }
    channels_.emplace();
    for (auto& [name, value] : values.items())
        channels_->emplace(name, ChannelValue(std::move(value)));
}

CheckpointValues::CheckpointValues(Channels channels) : channels_(std::move(channels)) {}

json CheckpointValues::to_json() const {
    if (!channels_) return other_;
    json values = json::object();
    for (const auto& [name, value] : *channels_) values[name] = value.to_json();
    return values;
}

// Makes a 36-character id: six bytes of the millisecond clock, big-endian, then random bytes, with
// the two marked fields overwritten. Each byte goes out as a hex pair, and a dash is skipped
// before bytes 4, 6, 8 and 10, so the dashes land at positions 8, 13, 18 and 23. Because the time
// comes first, ids made in later milliseconds sort later.
std::string Checkpoint::generate_id() {
    using namespace std::chrono;
    const auto millis = static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());

    std::array<std::uint8_t, 16> bytes{};
    // i = 0 shifts by 40 to take the top byte of the 48-bit time, and i = 5 shifts by 0 for the
    // lowest.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
    fill_random(bytes.data() + 6, bytes.size() - 6);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x70);  // version 7
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(36, '-');
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
        text[at++] = kHex[bytes[i] >> 4];
        text[at++] = kHex[bytes[i] & 0x0f];
    }
    return text;
}

// Returns an empty string when metadata is not an object, or the key is missing or not a string.
std::string named_request(const Checkpoint& checkpoint, const char* key) {
    if (!checkpoint.metadata.is_object()) return {};
    const auto found = checkpoint.metadata.find(key);
    if (found == checkpoint.metadata.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// An empty request id matches nothing, not even a checkpoint that has no request keys.
bool belongs_to_request(const Checkpoint& checkpoint, const std::string& request_id) {
    return !request_id.empty() && (named_request(checkpoint, kTurnRequestKey) == request_id ||
                                   named_request(checkpoint, kResumeRequestKey) == request_id);
}

}  // namespace brindlax::graph
