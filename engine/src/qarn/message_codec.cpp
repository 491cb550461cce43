/*
 * Turns message lists into the byte form and reads them back, and turns bare part lists into the
 * same form. A message is written as its id, role, part count, parts, an optional native replay
 * payload and an optional wire output document, and each part opens with a one-byte tag.
 * encode_messages checks message and part counts, and each JSON document, against the same limits
 * that decode_messages applies, so bytes it stores load again under those limits. decode_messages
 * checks every count before reading what it counts and refuses bytes left after the last message.
 * Any limit breach throws MessageCodecError with Reason::Limit.
 */
#include "qarn/message_codec.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "byte_form.hpp"
#include "qarn/json.hpp"

namespace qarn {
namespace {

using Reason = MessageCodecError::Reason;

// Being noreturn lets callers such as Reader::document end in a catch block with no return after
// it.
[[noreturn]] void past_limit(const std::string& what) {
    throw MessageCodecError(Reason::Limit, what);
}

// The byte form's primitives, and JSON documents as their compact text, checked as
// decode_messages will read them so nothing is stored that cannot load.
class Writer : public ByteWriter {
  public:
    Writer(std::string& out, const MessageCodecLimits* limits) : ByteWriter(out), limits_(limits) {}

    // A presence flag goes first and a null document writes only that flag, which is exactly what
    // Reader::document expects.
    void document(const SharedDocument& document) {
        flag(document != nullptr);
        if (!document) return;
        std::string dumped;
        // With its default error handler, dump throws when a string is not valid UTF-8, and that
        // case is reported here as a limit error.
        try {
            dumped = document->root().dump();
        } catch (const nlohmann::json::exception&) {
            past_limit("A JSON document of the messages holds text that is not UTF-8");
        }
        // Parsing the compact text again, with the same parse and bounds as Reader::document,
        // refuses a document that is too long or too deep at write time. Without this check it
        // would be stored as bytes that never load. With null limits this check is skipped.
        if (limits_) check_document(dumped);
        text(dumped);
    }

  private:
    void check_document(std::string_view dumped) const {
        try {
            json::parse(dumped, {limits_->max_document_bytes, limits_->max_json_depth});
        } catch (const json::ParseError&) {
            past_limit("A JSON document of the messages is longer than " +
                       std::to_string(limits_->max_document_bytes) +
                       " bytes or nested deeper than " + std::to_string(limits_->max_json_depth) +
                       " levels");
        }
    }

    const MessageCodecLimits* limits_;  // null: unlimited
};

class Reader : public ByteReader {
  public:
    // Only a reference to the limits is kept, so they must outlive the reader. decode_messages
    // passes its own parameter, which does.
    Reader(std::string_view bytes, const MessageCodecLimits& limits)
        : ByteReader(bytes), limits_(limits) {}

    SharedDocument document() {
        // A false flag yields a null document, matching what Writer::document writes for null.
        if (!flag()) return nullptr;
        const std::string dumped = text();
        try {
            return std::make_shared<const json::Document>(
                json::parse(dumped, {limits_.max_document_bytes, limits_.max_json_depth}));
        } catch (const json::ParseError&) {
            // Text that fails to parse for any reason, including text that is not JSON at all, is
            // reported as a limit error rather than as malformed bytes.
            past_limit("A stored JSON document is no JSON, longer than " +
                       std::to_string(limits_.max_document_bytes) +
                       " bytes or nested deeper than " + std::to_string(limits_.max_json_depth) +
                       " levels");
        }
    }

  private:
    const MessageCodecLimits& limits_;
};

void write_part(Writer& out, const Part& part) {
    // The tag is the index of the held alternative within Part, and read_part maps the same
    // numbers back to types. Reordering or inserting alternatives in Part therefore changes the
    // tags of all later kinds, and read_part's cases must change with them.
    out.u8(static_cast<std::uint8_t>(part.index()));
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Within each branch the order of writes is the wire order, and the matching read
            // function must read the fields in the same order.
            if constexpr (std::is_same_v<T, Text>) {
                out.text(value.value);
            } else if constexpr (std::is_same_v<T, Refusal>) {
                out.text(value.text);
                out.text(value.raw_code);
            } else if constexpr (std::is_same_v<T, ToolCall>) {
                out.text(value.id);
                out.text(value.name);
                out.enumeration(value.kind);
                out.document(value.input);
                out.text(value.wire_type);
                out.document(value.wire_metadata);
            } else if constexpr (std::is_same_v<T, InvalidToolCall>) {
                out.text(value.id);
                out.text(value.name);
                out.enumeration(value.kind);
                out.text(value.raw_fragment);
                out.enumeration(value.reason);
                out.text(value.wire_type);
                out.document(value.wire_metadata);
            } else if constexpr (std::is_same_v<T, Thinking>) {
                out.text(value.text);
                out.optional_text(value.signature);
            } else if constexpr (std::is_same_v<T, RedactedThinking>) {
                out.text(value.data);
            } else if constexpr (std::is_same_v<T, ServerToolResult>) {
                out.text(value.tool_use_id);
                out.text(value.wire_type);
                out.document(value.content);
            } else if constexpr (std::is_same_v<T, ToolResult>) {
                out.text(value.tool_use_id);
                out.text(value.content);
                out.flag(value.is_error);
                // The host block is written behind its own flag, so its four fields appear only
                // when host metadata is present.
                out.flag(value.host.has_value());
                if (value.host) {
                    out.text(value.host->name);
                    out.text(value.host->status);
                    out.flag(value.host->retryable);
                    out.flag(value.host->effect_uncertain);
                }
            } else if constexpr (std::is_same_v<T, Reasoning>) {
                out.text(value.id);
                out.texts(value.summary);
                out.optional_text(value.encrypted_content);
                out.optional_text(value.status);
                out.texts(value.content);
            } else if constexpr (std::is_same_v<T, Opaque>) {
                out.text(value.wire_type);
                out.document(value.wire_metadata);
            } else if constexpr (std::is_same_v<T, Image>) {
                out.text(value.mime);
                // Image data may be null, so a flag records its presence and the text follows only
                // when the data exists.
                out.flag(value.data != nullptr);
                if (value.data) out.text(*value.data);
                out.enumeration(value.detail);
            } else {
                // If Part gains an alternative with no branch above, this assertion stops
                // compilation instead of writing it as a Thought.
                static_assert(std::is_same_v<T, Thought>);
                out.texts(value.summary);
                out.optional_text(value.signature);
            }
        },
        part);
}

// Reads the fields in the order write_part writes a ToolCall: id, name, kind, input, wire type,
// metadata.
ToolCall read_tool_call(Reader& in) {
    ToolCall call;
    call.id = in.text();
    call.name = in.text();
    call.kind = in.enumeration(ToolCallKind::ApprovalRequest, "tool call kind");
    call.input = in.document();
    call.wire_type = in.text();
    call.wire_metadata = in.document();
    return call;
}

InvalidToolCall read_invalid_tool_call(Reader& in) {
    InvalidToolCall call;
    call.id = in.text();
    call.name = in.text();
    call.kind = in.enumeration(ToolCallKind::ApprovalRequest, "tool call kind");
    call.raw_fragment = in.text();
    call.reason = in.enumeration(InvalidReason::Other, "invalid tool call reason");
    call.wire_type = in.text();
    call.wire_metadata = in.document();
    return call;
}

ToolResult read_tool_result(Reader& in) {
    ToolResult result;
    result.tool_use_id = in.text();
    result.content = in.text();
    result.is_error = in.flag();
    // The host fields are read only behind a true flag, so otherwise result.host stays empty, as
    // it was when written.
    if (in.flag()) {
        ToolResultHostMetadata host;
        host.name = in.text();
        host.status = in.text();
        host.retryable = in.flag();
        host.effect_uncertain = in.flag();
        result.host = std::move(host);
    }
    return result;
}

Reasoning read_reasoning(Reader& in) {
    Reasoning reasoning;
    reasoning.id = in.text();
    reasoning.summary = in.texts();
    reasoning.encrypted_content = in.optional_text();
    reasoning.status = in.optional_text();
    reasoning.content = in.texts();
    return reasoning;
}

Image read_image(Reader& in) {
    Image image;
    image.mime = in.text();
    // With a false flag no text is read and image.data stays null.
    if (in.flag()) image.data = std::make_shared<const std::string>(in.text());
    image.detail = in.enumeration(ImageDetail::Original, "image detail");
    return image;
}

Part read_part(Reader& in) {
    // Each case number must equal the variant index write_part wrote for that type; for example,
    // tag 7 is read as a ToolResult. Any other tag is refused as malformed.
    switch (in.u8()) {
        case 0:
            return Text{in.text()};
        case 1: {
            Refusal refusal;
            refusal.text = in.text();
            refusal.raw_code = in.text();
            return refusal;
        }
        case 2:
            return read_tool_call(in);
        case 3:
            return read_invalid_tool_call(in);
        case 4: {
            Thinking thinking;
            thinking.text = in.text();
            thinking.signature = in.optional_text();
            return thinking;
        }
        case 5:
            return RedactedThinking{in.text()};
        case 6: {
            ServerToolResult result;
            result.tool_use_id = in.text();
            result.wire_type = in.text();
            result.content = in.document();
            return result;
        }
        case 7:
            return read_tool_result(in);
        case 8:
            return read_reasoning(in);
        case 9: {
            Opaque opaque;
            opaque.wire_type = in.text();
            opaque.wire_metadata = in.document();
            return opaque;
        }
        case 10:
            return read_image(in);
        case 11: {
            Thought thought;
            thought.summary = in.texts();
            thought.signature = in.optional_text();
            return thought;
        }
        default:
            ByteReader::malformed("a part of an unknown kind");
    }
}

// parts_digest is stored as written and read back as text, and read_native does not recompute it.
void write_native(Writer& out, const NativeReplayPayload& native) {
    out.enumeration(native.context.family);
    out.text(native.context.model);
    out.flag(native.context.replay_eligible);
    out.document(native.items);
    out.flag(native.complete);
    out.text(native.parts_digest);
}

std::shared_ptr<const NativeReplayPayload> read_native(Reader& in) {
    auto native = std::make_shared<NativeReplayPayload>();
    native->context.family =
        in.enumeration(NativeContext::Family::GoogleInteractions, "native context family");
    native->context.model = in.text();
    native->context.replay_eligible = in.flag();
    native->items = in.document();
    native->complete = in.flag();
    native->parts_digest = in.text();
    return native;
}

// The part count goes before the parts, so read_message can check it against the part budget
// before reading any part.
void write_message(Writer& out, const Message& message) {
    out.text(message.id);
    out.enumeration(message.role);
    out.u64(message.parts.size());
    for (const auto& part : message.parts) write_part(out, part);
    out.flag(message.native != nullptr);
    if (message.native) write_native(out, *message.native);
    out.document(message.wire_output);
}

// parts_left is one part budget shared by all messages of a list. With max_parts 10, a first
// message of 7 parts leaves 3, and a second message declaring 4 then throws.
Message read_message(Reader& in, std::uint64_t& parts_left) {
    Message message;
    message.id = in.text();
    message.role = in.enumeration(Role::Tool, "role");
    const std::uint64_t parts = in.count();
    // Checking before subtracting keeps the unsigned budget from wrapping below zero.
    if (parts > parts_left) past_limit("The stored messages hold too many parts");
    parts_left -= parts;
    for (std::uint64_t i = 0; i < parts; ++i) message.parts.push_back(read_part(in));
    if (in.flag()) message.native = read_native(in);
    message.wire_output = in.document();
    return message;
}

}  // namespace

std::string encode_messages(const std::vector<Message>& messages,
                            const MessageCodecLimits& limits) {
    if (messages.size() > limits.max_messages) {
        past_limit("The list holds " + std::to_string(messages.size()) + " messages; at most " +
                   std::to_string(limits.max_messages) + " are allowed");
    }
    std::uint64_t parts = 0;
    // This sums parts over the whole list, the same total that decode_messages enforces through
    // parts_left.
    for (const auto& message : messages) parts += message.parts.size();
    if (parts > limits.max_parts) {
        past_limit("The messages hold " + std::to_string(parts) + " parts; at most " +
                   std::to_string(limits.max_parts) + " are allowed");
    }
    std::string bytes;
    // Passing the limits makes every document written be checked by parsing it again.
    Writer out(bytes, &limits);
    out.u64(messages.size());
    for (const auto& message : messages) write_message(out, message);
    return bytes;
}

std::vector<Message> decode_messages(std::string_view bytes, const MessageCodecLimits& limits) {
    Reader in(bytes, limits);
    const std::uint64_t count = in.count();
    // The count is checked before reserve, so a forged count cannot force a huge allocation.
    if (count > limits.max_messages) past_limit("The stored list holds too many messages");
    std::uint64_t parts_left = limits.max_parts;
    std::vector<Message> messages;
    messages.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) messages.push_back(read_message(in, parts_left));
    // Bytes after the last message are refused, so a stored list must be read in full.
    if (!in.at_end()) ByteReader::malformed("bytes follow the last message");
    return messages;
}

// The writer here has null limits, so counts and document bounds go unchecked. A document that is
// not UTF-8 still throws a limit error. native_replay hashes this output as the parts digest.
std::string encode_parts(const std::vector<Part>& parts) {
    std::string bytes;
    Writer out(bytes, nullptr);
    out.u64(parts.size());
    for (const auto& part : parts) write_part(out, part);
    return bytes;
}

}  // namespace qarn
