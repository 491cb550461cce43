/*
 * Converts between the portable ChatMessage and qarn's typed Message of parts, in both directions.
 * portable_message admits incoming messages and refuses what cannot be checked: native reasoning,
 * unknown roles, images that are not inline base64 data URLs, and tool-call arguments that do not
 * parse as a JSON object. project_message goes the other way: it gathers projectable tool calls
 * first, then folds every part into content, reasoning, tool-result fields or image URLs. Tool
 * statuses are mapped so that a failure still reads as one when the projection is admitted again.
 */
#include "brindlax/message_projection.hpp"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "qarn/image.hpp"
#include "qarn/json.hpp"

namespace brindlax {
namespace {

// The one table both directions use: role_from_name searches it by name and role_name by role, and
// either throws for an entry missing here.
constexpr std::array<std::pair<std::string_view, qarn::Role>, 5> kRoleNames{{
    {"system", qarn::Role::System},
    {"developer", qarn::Role::Developer},
    {"user", qarn::Role::User},
    {"assistant", qarn::Role::Assistant},
    {"tool", qarn::Role::Tool},
}};

constexpr std::string_view kSucceeded = "succeeded";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kDataScheme = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

// A tool status reads as a failure unless it is empty or exactly "succeeded".
bool status_reads_as_failure(std::string_view status) {
    // An empty status counts as success, so a result with no recorded status is not an error.
    return !status.empty() && status != kSucceeded;
}

qarn::Role role_from_name(std::string_view name) {
    for (const auto& [role_name, role] : kRoleNames) {
        if (role_name == name) return role;
    }
    throw std::invalid_argument("Invalid portable message role");
}

qarn::ToolResult admit_tool_result(const ChatMessage& message) {
    // A tool message carries only its result, so calls or images on it are refused rather than
    // dropped.
    if (!message.tool_calls.empty() || !message.image_urls.empty()) {
        throw std::invalid_argument("Portable tool result cannot contain calls or images");
    }
    qarn::ToolResultHostMetadata host{message.tool_name, message.tool_status,
                                      message.tool_retryable, message.tool_effect_uncertain};
    // is_error is derived from the status, while the host metadata keeps the status text as given,
    // so projection can write it back.
    return qarn::ToolResult{message.tool_call_id, message.content,
                            status_reads_as_failure(message.tool_status), std::move(host)};
}

qarn::Image admit_image(std::string_view url) {
    // For data:image/png;base64,AAAA the marker is at 14, the mime is image/png (bytes 5 to 14),
    // and the data is AAAA (from 22).
    const std::size_t marker = url.find(kBase64Marker);
    if (marker == std::string_view::npos || !url.starts_with(kDataScheme)) {
        throw std::invalid_argument(
            "Portable images require admitted inline base64, not URL fetching");
    }
    qarn::Image image;
    image.mime = std::string(url.substr(kDataScheme.size(), marker - kDataScheme.size()));
    image.data = std::make_shared<const std::string>(url.substr(marker + kBase64Marker.size()));
    // Both mime and data must pass qarn::valid_image under kMaxInlineImageBytes.
    if (!qarn::valid_image(image, qarn::kMaxInlineImageBytes)) {
        throw std::invalid_argument("Invalid portable inline image");
    }
    return image;
}

qarn::ToolCall admit_tool_call(const ToolCall& call) {
    std::optional<qarn::json::Document> arguments;
    try {
        // A parse error leaves arguments empty, so malformed text and text that parses to a
        // non-object both end in the same invalid_argument below.
        arguments.emplace(qarn::json::parse(call.arguments, qarn::json::kWireLimits));
    } catch (const qarn::json::ParseError&) {
    }
    if (!arguments || !arguments->root().is_object()) {
        throw std::invalid_argument("Portable tool call requires admitted object arguments");
    }
    qarn::ToolCall admitted;
    admitted.id = call.id;
    admitted.name = call.name;
    // Every admitted call is client-executed with object input, which is just what
    // projects_as_tool_call accepts, so an admitted call projects back out.
    admitted.kind = qarn::ToolCallKind::ClientExecuted;
    admitted.input = std::make_shared<const qarn::json::Document>(std::move(*arguments));
    return admitted;
}

bool projects_as_tool_call(const qarn::ToolCall& call) {
    // Calls of any other kind, or without object input, are left out of the projected tool_calls.
    return call.kind == qarn::ToolCallKind::ClientExecuted && call.input &&
           call.input->root().is_object();
}

std::string data_url(const qarn::Image& image) {
    return std::string(kDataScheme) + image.mime + std::string(kBase64Marker) + *image.data;
}

// A failed result keeps reading as failed even when its host recorded no status, or recorded
// one that reads as success: otherwise admitting the projection again would turn the failure
// into a success.
std::string projected_tool_status(const qarn::ToolResult& result) {
    // Without host metadata, the status comes from is_error alone.
    if (!result.host) return std::string(result.is_error ? kFailed : kSucceeded);
    if (result.is_error && !status_reads_as_failure(result.host->status)) {
        return std::string(kFailed);
    }
    return result.host->status;
}

void project_tool_result(const qarn::ToolResult& result, ChatMessage& projected) {
    projected.tool_call_id = result.tool_use_id;
    // Appended, not assigned, so text parts and result content join in part order.
    projected.content += result.content;
    projected.tool_status = projected_tool_status(result);
    if (!result.host) return;
    projected.tool_name = result.host->name;
    projected.tool_retryable = result.host->retryable;
    projected.tool_effect_uncertain = result.host->effect_uncertain;
}

void project_content(const qarn::Part& part, ChatMessage& projected) {
    if (const auto* text = std::get_if<qarn::Text>(&part)) {
        projected.content += text->value;
    } else if (const auto* thinking = std::get_if<qarn::Thinking>(&part)) {
        projected.reasoning += thinking->text;
    } else if (const auto* result = std::get_if<qarn::ToolResult>(&part)) {
        project_tool_result(*result, projected);
    } else if (const auto* image = std::get_if<qarn::Image>(&part); image && image->data) {
        projected.image_urls.push_back(data_url(*image));
    }
}

}  // namespace

qarn::Message portable_message(const ChatMessage& message) {
    if (!message.reasoning.empty() || !message.reasoning_details.empty()) {
        throw std::invalid_argument("Portable projection cannot import native reasoning authority");
    }
    qarn::Message admitted;
    admitted.role = role_from_name(message.role);
    // A tool message becomes exactly one ToolResult part; its content goes into the result, not
    // into a Text part.
    if (admitted.role == qarn::Role::Tool) {
        admitted.parts.emplace_back(admit_tool_result(message));
        return admitted;
    }
    // Parts are built in a fixed order: text, then images, then tool calls.
    if (!message.content.empty()) admitted.parts.emplace_back(qarn::Text{message.content});
    for (const std::string& url : message.image_urls) admitted.parts.emplace_back(admit_image(url));
    for (const ToolCall& call : message.tool_calls)
        admitted.parts.emplace_back(admit_tool_call(call));
    return admitted;
}

std::string role_name(qarn::Role role) {
    for (const auto& [role_name, known] : kRoleNames) {
        if (known == role) return std::string(role_name);
    }
    throw std::invalid_argument("Invalid typed message role");
}

const std::string* sole_text(const qarn::Message& message) {
    // Only a message of exactly one Text part yields a pointer, into that message. An empty
    // message or any other shape gives nullptr.
    if (message.parts.size() != 1) return nullptr;
    const auto* text = std::get_if<qarn::Text>(&message.parts.front());
    return text ? &text->value : nullptr;
}

ChatMessage project_message(const qarn::Message& message) {
    ChatMessage projected;
    projected.role = role_name(message.role);
    for (const qarn::Part& part : message.parts) {
        const auto* call = std::get_if<qarn::ToolCall>(&part);
        if (call && projects_as_tool_call(*call)) {
            projected.tool_calls.push_back(
                ToolCall{call->id, call->name, call->input->root().dump()});
        }
    }
    // A second pass, because ToolCall parts match none of project_content's cases and were handled
    // above; all other parts fold in here in their order.
    for (const qarn::Part& part : message.parts) project_content(part, projected);
    return projected;
}

}  // namespace brindlax
