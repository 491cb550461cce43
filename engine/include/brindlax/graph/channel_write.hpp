#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/value_list.hpp"
#include "qarn/message.hpp"

namespace brindlax::graph {

// Native provider messages, shared and never changed.
using SharedNativeMessages = std::shared_ptr<const std::vector<qarn::Message>>;

// A write to a named state channel.
struct ChannelWrite {
    enum class Mode : std::int32_t {
        REDUCE = 0,     // feed the value through the channel's reducer
        OVERWRITE = 1,  // replace the channel's value outright
    };

    std::string channel;
    json value;
    Mode mode = Mode::REDUCE;
    // The native messages `value` was projected from, one per element of the value's array;
    // null for a write of plain JSON. The state keeps them beside the messages they became
    // (GraphState::captured_provider_messages). Copies of the write share them.
    SharedNativeMessages native_messages = nullptr;
};

using ChannelWriteList = ValueList<ChannelWrite>;

// A write of native provider messages to the "messages" channel: its value is their portable
// projection, one chat message object per message in order (brindlax/graph/message_json.hpp),
// and the messages themselves travel with it. `messages` must not be null. Throws
// std::invalid_argument for a message whose role has no portable name.
ChannelWrite provider_messages_write(SharedNativeMessages messages, ChannelWrite::Mode mode);

}  // namespace brindlax::graph
