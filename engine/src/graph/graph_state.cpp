/*
 * GraphState keeps named channels, each holding a value, a version that every store raises by one,
 * and an optional shared list of captured provider-native messages tied to positions in that
 * value. A view made by with_send_input puts a Send's input object in front of the channels for
 * reads, so it shadows values without changing stored values or versions. Writes go through assign
 * or apply, and both end in store, which places the captures again against the new value.
 * get_provider_messages then sends a native message where a capture still stands and rebuilds the
 * portable message elsewhere.
 */
#include "brindlax/graph/graph_state.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/message_json.hpp"
#include "brindlax/message_projection.hpp"

namespace brindlax::graph {

// The Send input is checked before the channels. A name found in neither gives null JSON rather
// than an exception, unlike the writers, which throw through channel().
json GraphState::get(const std::string& channel) const {
    if (send_input_) {
        auto found = send_input_->find(channel);
        if (found != send_input_->end()) return *found;
    }
    auto found = channels_.find(channel);
    return found == channels_.end() ? json() : found->second.value.to_json();
}

// Uses the same lookup order as get but returns the ChannelValue form, with an empty ChannelValue
// for an unknown name.
ChannelValue GraphState::value(const std::string& channel) const {
    if (send_input_) {
        auto found = send_input_->find(channel);
        if (found != send_input_->end()) return ChannelValue(*found);
    }
    auto found = channels_.find(channel);
    return found == channels_.end() ? ChannelValue() : found->second.value;
}

// Each element is parsed by channel_chat_message, so a malformed entry throws invalid_argument
// naming its index and the channel.
ChatMessageList GraphState::get_messages() const {
    const ChannelValue history = message_values(MESSAGES_CHANNEL);
    ChatMessageList messages;
    messages.reserve(history.size());
    for (std::size_t i = 0; i < history.size(); ++i)
        messages.push_back(channel_chat_message(history, i, MESSAGES_CHANNEL));
    return messages;
}

// natives maps each position of the history to the capture standing there, or to null. Positions
// with a capture send the stored native message, and the rest are rebuilt from their portable
// JSON.
std::vector<qarn::Message> GraphState::get_provider_messages(const std::string& channel) const {
    const ChannelValue history = message_values(channel);
    std::vector<const CapturedMessage*> natives(history.size(), nullptr);
    const auto standing = standing_captures(channel);
    if (standing) {
        // Standing captures all come from place_captured, which sets index for each capture it
        // keeps.
        for (const CapturedMessage& capture : *standing) natives[*capture.index] = &capture;
    }
    std::vector<qarn::Message> messages;
    messages.reserve(history.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (natives[i]) {
            messages.push_back(*natives[i]->native);
            continue;
        }
        ChatMessage portable = channel_chat_message(history, i, channel);
        // Reasoning is cleared before conversion, so reasoning reaches the provider only through a
        // captured native message.
        portable.reasoning.clear();
        portable.reasoning_details = json::array();
        messages.push_back(portable_message(portable));
    }
    return messages;
}

// Returns nullopt when the channel has no standing captures. Otherwise it returns the natives in
// capture order, which place_captured keeps in rising index order.
std::optional<std::vector<qarn::Message>> GraphState::captured_provider_messages(
    const std::string& channel) const {
    const auto standing = standing_captures(channel);
    if (!standing) return std::nullopt;
    std::vector<qarn::Message> messages;
    for (const CapturedMessage& capture : *standing) messages.push_back(*capture.native);
    return messages;
}

std::optional<qarn::Message> GraphState::last_captured_provider_message(
    const std::string& channel) const {
    const auto standing = standing_captures(channel);
    if (!standing) return std::nullopt;
    // back() always has an element, because standing_captures returns null rather than an empty
    // list.
    return *standing->back().native;
}

std::vector<qarn::SharedOutcome> GraphState::provider_outcomes() const {
    if (!outcomes_) return {};
    return outcomes_->snapshot();
}

// Captures and any Send input are left out, so a restored channel starts with no natives.
json GraphState::serialize() const {
    json channels = json::object();
    for (const auto& [name, channel] : channels_) {
        channels[name] = {{"value", channel.value.to_json()}, {"version", channel.version}};
    }
    return {{"channels", std::move(channels)}, {"global_version", global_version()}};
}

// Send input keys are written after the channels, so they override a channel of the same name or
// add new keys.
json GraphState::values() const {
    json values = json::object();
    for (const auto& [name, channel] : channels_) values[name] = channel.value.to_json();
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

// An unknown channel reports 0, the same as a freshly declared one.
std::uint64_t GraphState::channel_version(const std::string& channel) const {
    auto found = channels_.find(channel);
    return found == channels_.end() ? 0 : found->second.version;
}

std::map<std::string, GraphState::VersionedValue> GraphState::versioned_values() const {
    std::map<std::string, VersionedValue> values;
    for (const auto& [name, channel] : channels_)
        values.emplace(name, VersionedValue{channel.value, channel.version});
    return values;
}

// Sums the channel versions, so channels at versions 3 and 2 give 5.
std::uint64_t GraphState::global_version() const {
    std::uint64_t total = 0;
    for (const auto& entry : channels_) total += entry.second.version;
    return total;
}

// Replaces any existing channel of that name, resetting its version to 0 and dropping its
// captures.
void GraphState::declare(const std::string& channel, json initial) {
    channels_[channel] = Channel{ChannelValue(std::move(initial)), 0};
}

// Existing captures are offered again as candidates, and store keeps those whose messages still
// appear in the new value.
void GraphState::assign(const std::string& name, json value) {
    Channel& target = channel(name);
    store(target, ChannelValue(std::move(value)),
          target.captured ? *target.captured : CapturedMessages{});
}

void GraphState::apply(const ChannelWrite& write, ChannelValue value) {
    Channel& target = channel(write.channel);
    // An OVERWRITE that brings its own natives replaces the captures: they stand, in order, for
    // the value it writes. Otherwise earlier captures stay as long as they still stand.
    const bool replaces = write.mode == ChannelWrite::Mode::OVERWRITE && write.native_messages;
    CapturedMessages candidates;
    if (target.captured && !replaces) candidates = *target.captured;
    const auto& natives = write.native_messages;
    // Natives are paired with write.value element by element only when both have the same length;
    // otherwise they are ignored. New captures follow any kept earlier ones, which place_captured
    // relies on when matching forward.
    if (natives && write.value.is_array() && write.value.size() == natives->size()) {
        for (std::size_t i = 0; i < natives->size(); ++i) {
            candidates.push_back(CapturedMessage{
                write.value[i], std::shared_ptr<const qarn::Message>(natives, &(*natives)[i]),
                std::nullopt});
        }
    }
    store(target, std::move(value), std::move(candidates));
}

// Sets the version as given without raising it, and drops captures, since no native messages
// accompany a restored value.
void GraphState::restore(const std::string& name, ChannelValue value, std::uint64_t version) {
    Channel& target = channel(name);
    target.value = std::move(value);
    target.version = version;
    target.captured = nullptr;
}

GraphState GraphState::with_send_input(json input) const {
    // A non-object input is refused here, so values() and the lookups can iterate it as key and
    // value pairs.
    if (!input.is_object()) throw std::invalid_argument("A Send's input must be a JSON object");
    GraphState view = *this;
    view.send_input_ = std::make_shared<const json>(std::move(input));
    return view;
}

void GraphState::store(Channel& target, ChannelValue value, CapturedMessages candidates) {
    CapturedMessages standing;
    // Captures whose old index lies within the prefix the old and new values share keep that index
    // without comparison.
    if (!candidates.empty())
        standing = place_captured(value, candidates, value.shared_prefix(target.value));
    target.captured =
        standing.empty() ? nullptr : std::make_shared<const CapturedMessages>(std::move(standing));
    target.value = std::move(value);
    // The version rises on every store, even when the new value equals the old one.
    ++target.version;
}

std::shared_ptr<const GraphState::CapturedMessages> GraphState::standing_captures(
    const std::string& channel) const {
    auto found = channels_.find(channel);
    if (found == channels_.end() || !found->second.captured) return nullptr;
    // With no Send input for this channel, the stored list is already placed against the channel's
    // value and is returned as it is.
    if (!send_input_ || !send_input_->contains(channel)) return found->second.captured;
    // A Send's input for the channel is another value: its messages are searched afresh.
    CapturedMessages standing = place_captured(value(channel), *found->second.captured, 0);
    if (standing.empty()) return nullptr;
    return std::make_shared<const CapturedMessages>(std::move(standing));
}

// Walks the candidates in order. As long as every earlier capture kept its place, a capture whose
// index is below shared keeps it. After the first one that does not, each capture is searched for
// from just past the previous match by comparing its portable JSON, and a capture with no match is
// dropped. For example, with indices 0 and 1 and shared 1, the first keeps 0. The second is
// searched from 1, and if it is found at 3, later captures search from 4.
GraphState::CapturedMessages GraphState::place_captured(const ChannelValue& messages,
                                                        const CapturedMessages& candidates,
                                                        std::size_t shared) {
    CapturedMessages standing;
    std::size_t next = 0;
    bool in_place = true;  // every capture so far kept its place
    for (const CapturedMessage& capture : candidates) {
        std::optional<std::size_t> found;
        if (in_place && capture.index && *capture.index < shared) {
            found = capture.index;
        } else {
            in_place = false;
            for (std::size_t i = next; i < messages.size() && !found; ++i) {
                if (messages.element(i)->value() == capture.portable) found = i;
            }
        }
        if (!found) continue;  // it stands for nothing any more
        next = *found + 1;
        standing.push_back(CapturedMessage{capture.portable, capture.native, found});
    }
    return standing;
}

ChannelValue GraphState::message_values(const std::string& channel) const {
    ChannelValue history = value(channel);
    // A null channel passes as it is, while any other non-array throws and names the JSON type it
    // holds.
    if (!history.is_null() && !history.is_array()) {
        throw std::invalid_argument("The \"" + channel + "\" channel holds " +
                                    std::string(history.scalar()->value().type_name()) +
                                    ", not an array of messages");
    }
    return history;
}

// Throws for a name never declared, so each writer needs declare to have run first.
GraphState::Channel& GraphState::channel(const std::string& name) {
    auto found = channels_.find(name);
    if (found == channels_.end())
        throw std::invalid_argument("The graph has no channel '" + name + "'");
    return found->second;
}

}  // namespace brindlax::graph
