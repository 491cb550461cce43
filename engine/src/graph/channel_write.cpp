/*
 * Builds a write to the messages channel that carries both the json projection of a provider
 * message list and the list itself; a null list throws invalid_argument.
 */
#include "brindlax/graph/channel_write.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/message_json.hpp"

namespace brindlax::graph {

ChannelWrite provider_messages_write(SharedNativeMessages messages, ChannelWrite::Mode mode) {
    if (!messages) throw std::invalid_argument("A provider messages write needs a message list");
    json projected = chat_messages_to_json(*messages);
    return ChannelWrite{MESSAGES_CHANNEL, std::move(projected), mode, std::move(messages)};
}

}  // namespace brindlax::graph
