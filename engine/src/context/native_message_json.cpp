/*
 * Converts native messages to JSON and back for history records. native_message_to_json writes the
 * id, the role, each part tagged by a type string, the native replay payload and the wire output.
 * Wire documents are kept as their compact text inside a JSON string. native_message_from_json
 * reads the same shape through JsonFieldReader, dispatching each part on its type and parsing
 * documents again under wire limits. Both directions share the enum tables and type strings, so
 * what one writes the other reads.
 */
#include "native_message_json.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "canonical_form.hpp"
#include "qarn/digest.hpp"
#include "qarn/json.hpp"

namespace brindlax::context_detail {
namespace {

// Each table both writes enum values as names and reads names back, so renaming an entry here
// makes records written with the old name unreadable.
constexpr EnumNames<qarn::Role, 5> kRoles{"ProviderRole",
                                          {"System", "Developer", "User", "Assistant", "Tool"}};
constexpr EnumNames<qarn::ToolCallKind, 3> kToolCallKinds{
    "ProviderToolCallKind", {"ClientExecuted", "ServerExecuted", "ApprovalRequest"}};
constexpr EnumNames<qarn::InvalidReason, 6> kInvalidReasons{
    "InvalidToolCallReason",
    {"Truncated", "NotJson", "DuplicateKey", "DepthExceeded", "Empty", "Other"}};
constexpr EnumNames<qarn::ImageDetail, 4> kImageDetails{"ProviderImageDetail",
                                                        {"Auto", "Low", "High", "Original"}};
constexpr EnumNames<qarn::NativeContext::Family, 5> kFamilies{
    "provider family",
    {"openai.chat", "openai.responses", "anthropic.messages", "google.generate",
     "google.interactions"}};

// Wire documents keep their member order: they are written as their compact text.
json document_text(const qarn::SharedDocument& document) {
    // A missing document is written as null, which read_document reads back as no document.
    if (!document) return nullptr;
    try {
        // Stored as a JSON string rather than nested JSON, so the canonical form's key sorting
        // cannot reorder the document's members.
        return document->root().dump();
    } catch (const qarn::json::Value::type_error&) {
        // RuntimeHistoryRecord::create catches this invalid_argument and reports it under
        // "message".
        throw std::invalid_argument("a wire document of the message is not UTF-8");
    }
}

json optional_text(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// The type strings written here are the ones read_part dispatches on.
json part_to_json(const qarn::Text& part) { return {{"type", "text"}, {"value", part.value}}; }

json part_to_json(const qarn::Refusal& part) {
    return {{"type", "refusal"}, {"text", part.text}, {"raw_code", part.raw_code}};
}

json part_to_json(const qarn::ToolCall& part) {
    return {{"type", "tool_call"},
            {"id", part.id},
            {"name", part.name},
            {"kind", kToolCallKinds.name(part.kind)},
            {"input", document_text(part.input)},
            {"wire_type", part.wire_type},
            {"wire_metadata", document_text(part.wire_metadata)}};
}

json part_to_json(const qarn::InvalidToolCall& part) {
    return {{"type", "invalid_tool_call"},
            {"id", part.id},
            {"name", part.name},
            {"kind", kToolCallKinds.name(part.kind)},
            {"raw_fragment", part.raw_fragment},
            {"reason", kInvalidReasons.name(part.reason)},
            {"wire_type", part.wire_type},
            {"wire_metadata", document_text(part.wire_metadata)}};
}

json part_to_json(const qarn::Thinking& part) {
    return {
        {"type", "thinking"}, {"text", part.text}, {"signature", optional_text(part.signature)}};
}

json part_to_json(const qarn::RedactedThinking& part) {
    return {{"type", "redacted_thinking"}, {"data", part.data}};
}

json part_to_json(const qarn::ServerToolResult& part) {
    return {{"type", "server_tool_result"},
            {"tool_use_id", part.tool_use_id},
            {"wire_type", part.wire_type},
            {"content", document_text(part.content)}};
}

// host is null when the result has no host metadata; read_part turns null back into no host.
json part_to_json(const qarn::ToolResult& part) {
    json host = nullptr;
    if (part.host) {
        host = {{"name", part.host->name},
                {"status", part.host->status},
                {"retryable", part.host->retryable},
                {"effect_uncertain", part.host->effect_uncertain}};
    }
    return {{"type", "tool_result"},
            {"tool_use_id", part.tool_use_id},
            {"content", part.content},
            {"is_error", part.is_error},
            {"host", std::move(host)}};
}

json part_to_json(const qarn::Reasoning& part) {
    return {{"type", "reasoning"},
            {"id", part.id},
            {"summary", part.summary},
            {"encrypted_content", optional_text(part.encrypted_content)},
            {"status", optional_text(part.status)},
            {"content", part.content}};
}

json part_to_json(const qarn::Opaque& part) {
    return {{"type", "opaque"},
            {"wire_type", part.wire_type},
            {"wire_metadata", document_text(part.wire_metadata)}};
}

// Image data is optional and is written as null when absent.
json part_to_json(const qarn::Image& part) {
    json data = nullptr;
    if (part.data) data = *part.data;
    return {{"type", "image"},
            {"mime", part.mime},
            {"data", std::move(data)},
            {"detail", kImageDetails.name(part.detail)}};
}

json part_to_json(const qarn::Thought& part) {
    return {{"type", "thought"},
            {"summary", part.summary},
            {"signature", optional_text(part.signature)}};
}

// parts_digest holds raw bytes and is written as hex; read_hex accepts only lower-case digits.
json native_payload_to_json(const std::shared_ptr<const qarn::NativeReplayPayload>& payload) {
    if (!payload) return nullptr;
    return {{"family", kFamilies.name(payload->context.family)},
            {"model", payload->context.model},
            {"replay_eligible", payload->context.replay_eligible},
            {"items", document_text(payload->items)},
            {"complete", payload->complete},
            {"parts_digest", qarn::hex_text(payload->parts_digest)}};
}

// Reading back.

// The raw bytes of lower-case hexadecimal digits, two per byte.
std::string read_hex(JsonFieldReader& fields, const char* key) {
    // Example: "0aff" gives the two bytes 0x0a and 0xff. An odd length is refused before the loop,
    // so hex[index + 1] always exists.
    const std::string& hex = fields.text(key);
    const auto digit = [&](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        fields.fail(key, "must be lower-case hexadecimal digits");
    };
    if (hex.size() % 2 != 0) fields.fail(key, "must have two hexadecimal digits per byte");
    std::string bytes;
    for (std::size_t index = 0; index < hex.size(); index += 2) {
        bytes.push_back(static_cast<char>(digit(hex[index]) << 4 | digit(hex[index + 1])));
    }
    return bytes;
}

// A null field gives a null pointer, the inverse of document_text.
qarn::SharedDocument read_document(JsonFieldReader& fields, const char* name) {
    const std::optional<std::string> text = fields.optional_text(name);
    if (!text) return nullptr;
    // The text is parsed under the wire limits, so a stored document beyond them is refused as a
    // field error rather than loaded.
    try {
        return std::make_shared<const qarn::json::Document>(
            qarn::json::parse(*text, qarn::json::kWireLimits));
    } catch (const qarn::json::ParseError& error) {
        fields.fail(name, error.what());
    }
}

// index only labels the reader, as in "message part 2".
qarn::Part read_part(const json& value, std::size_t index) {
    JsonFieldReader fields(value, "message part " + std::to_string(index));
    const std::string type = fields.text("type");
    qarn::Part part;
    if (type == "text") {
        part = qarn::Text{fields.text("value")};
    } else if (type == "refusal") {
        part = qarn::Refusal{fields.text("text"), fields.text("raw_code")};
    } else if (type == "tool_call") {
        qarn::ToolCall call;
        call.id = fields.text("id");
        call.name = fields.text("name");
        call.kind = fields.member("kind", kToolCallKinds);
        call.input = read_document(fields, "input");
        call.wire_type = fields.text("wire_type");
        call.wire_metadata = read_document(fields, "wire_metadata");
        part = std::move(call);
    } else if (type == "invalid_tool_call") {
        qarn::InvalidToolCall call;
        call.id = fields.text("id");
        call.name = fields.text("name");
        call.kind = fields.member("kind", kToolCallKinds);
        call.raw_fragment = fields.text("raw_fragment");
        call.reason = fields.member("reason", kInvalidReasons);
        call.wire_type = fields.text("wire_type");
        call.wire_metadata = read_document(fields, "wire_metadata");
        part = std::move(call);
    } else if (type == "thinking") {
        part = qarn::Thinking{fields.text("text"), fields.optional_text("signature")};
    } else if (type == "redacted_thinking") {
        part = qarn::RedactedThinking{fields.text("data")};
    } else if (type == "server_tool_result") {
        qarn::ServerToolResult result;
        result.tool_use_id = fields.text("tool_use_id");
        result.wire_type = fields.text("wire_type");
        result.content = read_document(fields, "content");
        part = std::move(result);
    } else if (type == "tool_result") {
        qarn::ToolResult result;
        result.tool_use_id = fields.text("tool_use_id");
        result.content = fields.text("content");
        result.is_error = fields.flag("is_error");
        // A null host leaves result.host empty; an object is read through a nested reader with all
        // four of its fields.
        if (!fields.object_or_null("host").is_null()) {
            JsonFieldReader host = fields.nested("host");
            result.host =
                qarn::ToolResultHostMetadata{host.text("name"), host.text("status"),
                                             host.flag("retryable"), host.flag("effect_uncertain")};
            host.finish();
        }
        part = std::move(result);
    } else if (type == "reasoning") {
        qarn::Reasoning reasoning;
        reasoning.id = fields.text("id");
        reasoning.summary = fields.texts("summary");
        reasoning.encrypted_content = fields.optional_text("encrypted_content");
        reasoning.status = fields.optional_text("status");
        reasoning.content = fields.texts("content");
        part = std::move(reasoning);
    } else if (type == "opaque") {
        qarn::Opaque opaque;
        opaque.wire_type = fields.text("wire_type");
        opaque.wire_metadata = read_document(fields, "wire_metadata");
        part = std::move(opaque);
    } else if (type == "image") {
        qarn::Image image;
        image.mime = fields.text("mime");
        if (std::optional<std::string> data = fields.optional_text("data")) {
            image.data = std::make_shared<const std::string>(std::move(*data));
        }
        image.detail = fields.member("detail", kImageDetails);
        part = std::move(image);
    } else if (type == "thought") {
        part = qarn::Thought{fields.texts("summary"), fields.optional_text("signature")};
    } else {
        // An unknown type string fails, so a part kind this reader has no branch for is refused.
        fields.fail("type", "names no part kind: '" + type + "'");
    }
    // Reached only after the chosen kind has read all of its fields.
    fields.finish();
    return part;
}

std::shared_ptr<const qarn::NativeReplayPayload> read_native_payload(JsonFieldReader& message) {
    // A null native member means the message carries no replay payload.
    if (message.object_or_null("native").is_null()) return nullptr;
    JsonFieldReader fields = message.nested("native");
    auto payload = std::make_shared<qarn::NativeReplayPayload>();
    payload->context.family = fields.member("family", kFamilies);
    payload->context.model = fields.text("model");
    payload->context.replay_eligible = fields.flag("replay_eligible");
    payload->items = read_document(fields, "items");
    payload->complete = fields.flag("complete");
    payload->parts_digest = read_hex(fields, "parts_digest");
    fields.finish();
    return payload;
}

}  // namespace

json native_message_to_json(const qarn::Message& message) {
    json parts = json::array();
    for (const qarn::Part& part : message.parts) {
        // std::visit picks the part_to_json overload for whichever alternative the part holds. A
        // new alternative needs an overload here and a branch in read_part to come back.
        parts.push_back(
            std::visit([](const auto& alternative) { return part_to_json(alternative); }, part));
    }
    return {{"id", message.id},
            {"role", kRoles.name(message.role)},
            {"parts", std::move(parts)},
            {"native", native_payload_to_json(message.native)},
            {"wire_output", document_text(message.wire_output)}};
}

// Mirrors native_message_to_json field by field; null documents and a null native payload come
// back as null pointers.
qarn::Message native_message_from_json(const json& value) {
    JsonFieldReader fields(value, "message");
    qarn::Message message;
    message.id = fields.text("id");
    message.role = fields.member("role", kRoles);
    const json& parts = fields.array("parts");
    // Parts are read in stored order, and each index is passed on for error messages.
    for (std::size_t index = 0; index < parts.size(); ++index) {
        message.parts.push_back(read_part(parts[index], index));
    }
    message.native = read_native_payload(fields);
    message.wire_output = read_document(fields, "wire_output");
    fields.finish();
    return message;
}

}  // namespace brindlax::context_detail
