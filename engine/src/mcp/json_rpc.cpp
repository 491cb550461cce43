#include "json_rpc.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "brindlax/mcp/types.hpp"

namespace brindlax::mcp {
namespace {

constexpr int kMethodNotFound = -32601;
// The JSON library's error for a number beyond the range of a double.
constexpr int kNumberOverflow = 406;
// Deep enough for any result a tool gives, shallow enough for the native stack.
constexpr std::size_t kMaxMessageDepth = 256;

bool is_id(const json& value) { return value.is_number_integer() || value.is_string(); }

bool has_id(const json& message) {
    const auto id = message.find("id");
    return id != message.end() && is_id(*id);
}

// Reads text that is JSON but too much for the client, for the id at its top alone: keeps no
// value and no stack of its own, so no nesting or size exhausts it. A number beyond the range of
// a double stops it, with the id found so far.
class TopLevelId : public json::json_sax_t {
  public:
    json id;
    bool number_out_of_range = false;

    bool null() override { return take(json()); }
    bool boolean(bool value) override { return take(json(value)); }
    bool number_integer(number_integer_t value) override { return take(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return take(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return take(json(value)); }
    bool string(string_t& value) override { return take(json(value)); }
    bool binary(binary_t&) override { return take(json()); }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t& name) override {
        next_is_id_ = depth_ == 1 && name == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        number_out_of_range = error.id == kNumberOverflow;
        return false;
    }

  private:
    bool take(json value) {
        if (next_is_id_ && is_id(value)) id = std::move(value);
        next_is_id_ = false;
        return true;
    }
    bool enter() {
        next_is_id_ = false;
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool next_is_id_ = false;
};

// The text with each raw control character (a NUL byte, say) made a space: JSON in all but
// those still names the request it answers.
std::string without_control_characters(std::string_view text) {
    std::string cleaned(text);
    for (char& c : cleaned) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return cleaned;
}

// Null for text that is not JSON at all, which is nobody's answer whatever it holds.
json top_level_id(std::string_view text) {
    const std::string cleaned = without_control_characters(text);
    TopLevelId reader;
    const bool whole = json::sax_parse(cleaned.begin(), cleaned.end(), &reader);
    return whole || reader.number_out_of_range ? std::move(reader.id) : json();
}

std::string error_text(const json& error, const SentSecrets& secrets) {
    const auto message = error.find("message");
    return message != error.end() && message->is_string()
               ? secrets.cleaned(message->get<std::string>())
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

IncomingText read_incoming(std::string_view text) {
    IncomingText incoming;
    try {
        incoming.message = parse_json_text(text, "an MCP message", kMaxMessageDepth);
        return incoming;
    } catch (const std::invalid_argument& refused) {
        incoming.why_unreadable = refused.what();
    }
    incoming.unreadable_id = top_level_id(text);
    return incoming;
}

MCPError unreadable_answer(std::string_view method, std::string_view why) {
    return MCPError("The MCP server's answer to " + std::string(method) +
                    " cannot be read: " + std::string(why));
}

// A message with an id and no method answers a request, whatever else it holds: one with
// neither a result nor an error fails its request at once rather than leave it waiting.
MessageKind kind_of(const json& message) {
    if (!message.is_object()) return MessageKind::Unknown;
    const bool has_method = message.contains("method") && message["method"].is_string();
    if (has_method) return has_id(message) ? MessageKind::Request : MessageKind::Notification;
    if (has_id(message)) return MessageKind::Response;
    return MessageKind::Unknown;
}

std::string id_key(const json& id) { return id.dump(); }

json result_of(const json& response, std::string_view method, const SentSecrets& secrets) {
    if (const auto error = response.find("error"); error != response.end()) {
        if (!error->is_object())
            throw MCPError("The MCP server answered " + std::string(method) +
                           " with a malformed error");
        const auto code = error->find("code");
        const std::string code_text = code != error->end() && code->is_number_integer()
                                          ? std::to_string(code->get<std::int64_t>())
                                          : std::string("(no code)");
        throw MCPError("The MCP server answered " + std::string(method) + " with error " +
                       code_text + ": " + error_text(*error, secrets));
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
