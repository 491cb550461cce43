/*
 * Folds a streamed reply's events into message and part slots, then builds a completion or a
 * partial completion from those slots. apply() sends each event by its type to a handler that
 * checks it against the messages and parts opened so far, which are indexed by local id in
 * message_index_ and part_index_, and that enforces the semantic limits as content grows. The
 * slots hold raw text until messages() turns them into parts, so server tool results are parsed
 * only at that point. Events must arrive in order: a message begins before its parts, and a part
 * begins before its deltas and its seal.
 */
#include "stream_assembler.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "brindlax/llm/wire_codec.hpp"
#include "codec_support.hpp"

namespace brindlax::llm {
namespace {

// Renders a local id as its number, for error messages.
std::string id_text(qarn::LocalId id) { return std::to_string(id.value); }

// Yields null for empty text and for text that fails to parse within the tool byte and depth
// limits. A missing or malformed server tool result then becomes an empty document and does not
// fail the reply.
qarn::SharedDocument parsed_or_empty(const std::string& text, const qarn::SemanticLimits& limits) {
    if (text.empty()) return nullptr;
    try {
        return std::make_shared<const qarn::json::Document>(
            qarn::json::parse(text, {limits.max_tool_bytes, limits.max_json_depth}));
    } catch (const qarn::json::ParseError&) {
        return nullptr;
    }
}

}  // namespace

// Only a part seal returns text; every other event records its effect and yields nullopt. Usage,
// stop and envelope events overwrite the earlier value, so the last one of each wins.
std::optional<std::string_view> StreamAssembler::apply(const qarn::StreamEvent& event) {
    return std::visit(
        [&](const auto& record) -> std::optional<std::string_view> {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, qarn::MessageBegin>) {
                begin_message(record);
            } else if constexpr (std::is_same_v<Record, qarn::PartBegin>) {
                begin_part(record);
            } else if constexpr (std::is_same_v<Record, qarn::PartDelta>) {
                extend_part(record);
            } else if constexpr (std::is_same_v<Record, qarn::PartSeal>) {
                return seal_part(record);
            } else if constexpr (std::is_same_v<Record, qarn::MessageSeal>) {
                seal_message(record);
            } else if constexpr (std::is_same_v<Record, qarn::UsageUpdate>) {
                usage_ = record.snapshot;
            } else if constexpr (std::is_same_v<Record, qarn::Stop>) {
                stop_ = record.reason;
            } else if constexpr (std::is_same_v<Record, qarn::ResponseEnvelope>) {
                envelope_ = record.payload;
            }
            return std::nullopt;
        },
        event);
}

void StreamAssembler::begin_message(const qarn::MessageBegin& begin) {
    if (message_index_.contains(begin.message.value)) {
        throw MalformedReply("The stream opened message " + id_text(begin.message) + " twice");
    }
    // The new message's position is the current size of messages_, taken before the push below.
    message_index_[begin.message.value] = messages_.size();
    MessageSlot message;
    message.id = begin.vendor_id.value_or("");
    message.role = begin.role;
    message.native_context = begin.native_context;
    messages_.push_back(std::move(message));
}

void StreamAssembler::begin_part(const qarn::PartBegin& begin) {
    const auto message = message_index_.find(begin.message.value);
    // A sealed message refuses new parts just as an unknown one does.
    if (message == message_index_.end() || messages_[message->second].sealed) {
        throw MalformedReply("The stream opened a part of message " + id_text(begin.message) +
                             ", which is not open");
    }
    // Part ids share one map across all messages, so a part id must be unique in the whole stream,
    // not only within its message.
    if (part_index_.contains(begin.part.value)) {
        throw MalformedReply("The stream opened part " + id_text(begin.part) + " twice");
    }
    auto& parts = messages_[message->second].parts;
    // The check runs before the push, so a message holds at most max_parts parts. With max_parts
    // 4, the fifth PartBegin throws.
    if (parts.size() >= limits_.max_parts) {
        throw ReplyLimitExceeded("A message has more than " + std::to_string(limits_.max_parts) +
                                 " parts");
    }
    // The part's index is parts.size() before the push, which is the slot it is about to fill.
    part_index_[begin.part.value] = {message->second, parts.size()};
    PartSlot part;
    part.kind = begin.kind;
    part.header = begin.header;
    parts.push_back(std::move(part));
}

StreamAssembler::PartSlot& StreamAssembler::open_part(qarn::LocalId id) {
    const auto found = part_index_.find(id.value);
    if (found == part_index_.end()) {
        throw MalformedReply("The stream extended part " + id_text(id) + ", which never opened");
    }
    PartSlot& slot = messages_[found->second.message].parts[found->second.part];
    // seal_part also comes through here, so a sealed part rejects both later deltas and a second
    // seal.
    if (slot.sealed) {
        throw MalformedReply("The stream extended part " + id_text(id) + " after sealing it");
    }
    return slot;
}

void StreamAssembler::extend_part(const qarn::PartDelta& delta) {
    PartSlot& slot = open_part(delta.part);
    // The count is kept per message and includes signature bytes. It is checked before appending,
    // so the delta that crosses the limit throws and its bytes are never stored.
    MessageSlot& message = messages_[part_index_[delta.part.value].message];
    message.content_bytes += delta.bytes.size();
    if (message.content_bytes > limits_.max_content_bytes) {
        throw ReplyLimitExceeded("A message has more than " +
                                 std::to_string(limits_.max_content_bytes) + " bytes of content");
    }
    if (delta.channel == qarn::DeltaChannel::Signature) {
        if (!slot.signature) slot.signature.emplace();
        slot.signature->append(delta.bytes);
    } else {
        slot.content.append(delta.bytes);
    }
    // This limit counts only the content channel of a tool call and is checked after appending.
    if (slot.kind == qarn::PartKind::ToolCall && slot.content.size() > limits_.max_tool_bytes) {
        throw ReplyLimitExceeded("A tool call's arguments are longer than " +
                                 std::to_string(limits_.max_tool_bytes) + " bytes");
    }
}

// The part no longer changes after its seal, but the view points into messages_. A later begin can
// reallocate messages_, which is why the view lasts only until the next call.
std::string_view StreamAssembler::seal_part(const qarn::PartSeal& seal) {
    PartSlot& slot = open_part(seal.part);
    slot.sealed = true;
    slot.seal_metadata = seal.wire_metadata;
    return slot.content;
}

// Parts left open stay open. A repeated seal of the same message is accepted and replaces
// wire_output.
void StreamAssembler::seal_message(const qarn::MessageSeal& seal) {
    const auto found = message_index_.find(seal.message.value);
    if (found == message_index_.end()) {
        throw MalformedReply("The stream sealed message " + id_text(seal.message) +
                             ", which never opened");
    }
    MessageSlot& message = messages_[found->second];
    message.sealed = true;
    message.wire_output = seal.wire_output;
}

// Example: a sealed tool call with a MaxTokens stop gives OutputLimit, the same call with any
// other stop or none gives Complete, and an unsealed call gives BrokenOff whatever the stop.
ArgumentsEnd StreamAssembler::arguments_end(const PartSlot& slot) const {
    if (!slot.sealed) return ArgumentsEnd::BrokenOff;
    const bool output_limited = stop_ && stop_->kind == qarn::StopKind::MaxTokens;
    return output_limited ? ArgumentsEnd::OutputLimit : ArgumentsEnd::Complete;
}

qarn::Part StreamAssembler::part_of(const PartSlot& slot) const {
    const qarn::PartHeader& header = slot.header;
    // Metadata delivered with the seal takes precedence over the metadata from the part's header.
    const qarn::SharedDocument metadata =
        slot.seal_metadata ? slot.seal_metadata : header.wire_metadata;
    switch (slot.kind) {
        case qarn::PartKind::Refusal:
            return qarn::Refusal{slot.content, {}};
        case qarn::PartKind::ToolCall:
            return tool_call_part(
                {header.wire_id, header.name, header.tool_kind, header.wire_type, metadata},
                slot.content, limits_, arguments_end(slot));
        case qarn::PartKind::Thinking:
            return qarn::Thinking{slot.content, slot.signature};
        case qarn::PartKind::RedactedThinking:
            return qarn::RedactedThinking{slot.content};
        case qarn::PartKind::ServerToolResult:
            return qarn::ServerToolResult{header.wire_id, header.wire_type,
                                          parsed_or_empty(slot.content, limits_)};
        case qarn::PartKind::Reasoning: {
            qarn::Reasoning reasoning;
            reasoning.id = header.wire_id;
            // A kReasoningSummary part fills the summary; every other wire type fills the content.
            // Empty text adds no entry, and the signature channel becomes encrypted_content.
            auto& texts =
                header.wire_type == kReasoningSummary ? reasoning.summary : reasoning.content;
            if (!slot.content.empty()) texts.push_back(slot.content);
            reasoning.encrypted_content = slot.signature;
            return reasoning;
        }
        case qarn::PartKind::Opaque:
            return qarn::Opaque{header.wire_type, metadata};
        case qarn::PartKind::Thought: {
            qarn::Thought thought;
            if (!slot.content.empty()) thought.summary.push_back(slot.content);
            thought.signature = slot.signature;
            return thought;
        }
        case qarn::PartKind::Text:
            break;
    }
    // Text parts, and any kind value not named in the switch, become plain text.
    return qarn::Text{slot.content};
}

std::vector<qarn::Message> StreamAssembler::messages() const {
    std::vector<qarn::Message> messages;
    for (const auto& slot : messages_) {
        qarn::Message message;
        message.id = slot.id;
        message.role = slot.role;
        message.wire_output = slot.wire_output;
        for (const auto& part : slot.parts) message.parts.push_back(part_of(part));
        // A message the stream never sealed keeps its payload for the record, never to replay.
        if (const auto& context = slot.native_context) {
            message.native = qarn::make_native_replay(context->family, context->model,
                                                      slot.wire_output, slot.sealed, message.parts);
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

qarn::Completion StreamAssembler::completion() const {
    qarn::Completion completion;
    completion.messages = messages();
    // A missing stop becomes a default StopReason here, while partial() keeps the optional so a
    // caller can tell that no stop arrived.
    completion.stop = stop_.value_or(qarn::StopReason{});
    completion.usage = usage_;
    completion.wire_envelope = envelope_;
    return completion;
}

qarn::PartialCompletion StreamAssembler::partial() const {
    qarn::PartialCompletion partial;
    partial.messages = messages();
    partial.usage = usage_;
    partial.stop = stop_;
    partial.wire_envelope = envelope_;
    return partial;
}

}  // namespace brindlax::llm
