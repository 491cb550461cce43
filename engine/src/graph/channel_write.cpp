#include "brindlax/graph/channel_write.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/message_json.hpp"
#include "brindlax/message_projection.hpp"

namespace brindlax::graph {

ChannelWrite provider_messages_write(SharedNativeMessages messages, ChannelWrite::Mode mode) {
    if (!messages) throw std::invalid_argument("A provider messages write needs a message list");
    json projected = json::array();
    for (const qarn::Message& message : *messages)
        projected.push_back(chat_message_to_json(project_message(message)));
    return ChannelWrite{MESSAGES_CHANNEL, std::move(projected), mode, std::move(messages)};
}

}  // namespace brindlax::graph
