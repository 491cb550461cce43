#include "qarn/native_replay.hpp"

#include <utility>

#include "qarn/digest.hpp"
#include "qarn/message.hpp"
#include "qarn/message_codec.hpp"

namespace qarn {
namespace {

// Whether a family takes its own wire turns back as they came. The chat completions family does
// not: its wire message may carry members that only some of its services take back (a routing
// service's reasoning, say), so its turns go back as their typed parts.
bool replays_wire_turns(NativeContext::Family family) {
    return family != NativeContext::Family::OpenAiChat;
}

}  // namespace

std::shared_ptr<const NativeReplayPayload> make_native_replay(NativeContext::Family family,
                                                              std::string model,
                                                              SharedDocument items, bool complete,
                                                              const std::vector<Part>& parts) {
    auto payload = std::make_shared<NativeReplayPayload>();
    payload->context.family = family;
    payload->context.model = std::move(model);
    payload->context.replay_eligible = complete && items != nullptr && replays_wire_turns(family);
    payload->items = std::move(items);
    payload->complete = complete;
    payload->parts_digest = sha256(encode_parts(parts));
    return payload;
}

const json::Value* replay_items(const Message& message, NativeContext::Family family) {
    const NativeReplayPayload* payload = message.native.get();
    if (!payload || !payload->complete || !payload->context.replay_eligible || !payload->items ||
        payload->context.family != family) {
        return nullptr;
    }
    if (payload->parts_digest != sha256(encode_parts(message.parts))) return nullptr;
    return &payload->items->root();
}

}  // namespace qarn
