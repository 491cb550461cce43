#include "json_rpc.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "brindlax/mcp/types.hpp"

namespace brindlax::mcp {
namespace {

constexpr int kMethodNotFound = -32601;
// Deep enough for any result a tool gives, shallow enough for the native stack.
constexpr std::size_t kMaxMessageDepth = 256;

bool has_id(const json& message) {
    const auto id = message.find("id");
    return id != message.end() && (id->is_number_integer() || id->is_string());
}

std::string error_text(const json& error) {
    const auto message = error.find("message");
    return message != error.end() && message->is_string() ? message->get<std::string>()
                                                          : std::string("(no message)");
}

}  // namespace

json make_request(std::int64_t id, std::string_view method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json make_notification(std::string_view method, json params) {
    json notification{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) notification["params"] = std::move(params);
    return notification;
}

std::string message_text(const json& message) {
    try {
        return message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        throw std::invalid_argument("An MCP request holds text that is not UTF-8");
    }
}

std::optional<json> parse_message(std::string_view text) {
    try {
        return parse_json_text(text, "an MCP message", kMaxMessageDepth);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

MessageKind kind_of(const json& message) {
    if (!message.is_object()) return MessageKind::Unknown;
    const bool has_method = message.contains("method") && message["method"].is_string();
    if (has_method) return has_id(message) ? MessageKind::Request : MessageKind::Notification;
    if (has_id(message) && (message.contains("result") || message.contains("error")))
        return MessageKind::Response;
    return MessageKind::Unknown;
}

std::string id_key(const json& id) { return id.dump(); }

json result_of(const json& response, std::string_view method) {
    if (const auto error = response.find("error"); error != response.end()) {
        if (!error->is_object())
            throw MCPError("The MCP server answered " + std::string(method) +
                           " with a malformed error");
        const auto code = error->find("code");
        const std::string code_text = code != error->end() && code->is_number_integer()
                                          ? std::to_string(code->get<std::int64_t>())
                                          : std::string("(no code)");
        throw MCPError("The MCP server answered " + std::string(method) + " with error " +
                       code_text + ": " + error_text(*error));
    }
    const auto result = response.find("result");
    if (result == response.end())
        throw MCPError("The MCP server answered " + std::string(method) +
                       " with neither a result nor an error");
    return *result;
}

json answer_to_server_request(const json& request) {
    json answer{{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (request["method"] == "ping") {
        answer["result"] = json::object();
    } else {
        answer["error"] = {
            {"code", kMethodNotFound},
            {"message", "Method not found: " + request["method"].get<std::string>()}};
    }
    return answer;
}

json cancellation_notice(const json& id, std::string_view reason) {
    return make_notification("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
}

}  // namespace brindlax::mcp
