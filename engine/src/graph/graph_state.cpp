#include "brindlax/graph/graph_state.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/message_json.hpp"

namespace brindlax::graph {

json GraphState::get(const std::string& channel) const {
    if (send_input_) {
        auto found = send_input_->find(channel);
        if (found != send_input_->end()) return *found;
    }
    auto found = channels_.find(channel);
    return found == channels_.end() ? json() : *found->second.value;
}

ChatMessageList GraphState::get_messages() const {
    ChatMessageList messages;
    const json history = get(MESSAGES_CHANNEL);
    if (history.is_null()) return messages;
    if (!history.is_array()) {
        throw std::invalid_argument("The \"messages\" channel holds " +
                                    std::string(history.type_name()) +
                                    ", not an array of messages");
    }
    for (const auto& message : history) messages.push_back(chat_message_from_json(message));
    return messages;
}

json GraphState::serialize() const {
    json channels = json::object();
    for (const auto& [name, channel] : channels_) {
        channels[name] = {{"value", *channel.value}, {"version", channel.version}};
    }
    return {{"channels", std::move(channels)}, {"global_version", global_version()}};
}

json GraphState::values() const {
    json values = json::object();
    for (const auto& [name, channel] : channels_) values[name] = *channel.value;
    if (send_input_) {
        for (const auto& [key, value] : send_input_->items()) values[key] = value;
    }
    return values;
}

std::vector<std::string> GraphState::channel_names() const {
    std::vector<std::string> names;
    names.reserve(channels_.size());
    for (const auto& entry : channels_) names.push_back(entry.first);
    return names;
}

std::uint64_t GraphState::channel_version(const std::string& channel) const {
    auto found = channels_.find(channel);
    return found == channels_.end() ? 0 : found->second.version;
}

std::uint64_t GraphState::global_version() const {
    std::uint64_t total = 0;
    for (const auto& entry : channels_) total += entry.second.version;
    return total;
}

void GraphState::declare(const std::string& channel, json initial) {
    channels_[channel] = Channel{std::make_shared<const json>(std::move(initial)), 0};
}

void GraphState::assign(const std::string& name, json value) {
    Channel& target = channel(name);
    target.value = std::make_shared<const json>(std::move(value));
    ++target.version;
}

void GraphState::restore(const std::string& name, json value, std::uint64_t version) {
    Channel& target = channel(name);
    target.value = std::make_shared<const json>(std::move(value));
    target.version = version;
}

GraphState GraphState::with_send_input(json input) const {
    if (!input.is_object()) throw std::invalid_argument("A Send's input must be a JSON object");
    GraphState view = *this;
    view.send_input_ = std::make_shared<const json>(std::move(input));
    return view;
}

GraphState::Channel& GraphState::channel(const std::string& name) {
    auto found = channels_.find(name);
    if (found == channels_.end())
        throw std::invalid_argument("The graph has no channel '" + name + "'");
    return found->second;
}

}  // namespace brindlax::graph
