#pragma once

// The JSON-RPC 2.0 messages the MCP client sends and reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/json.hpp"
#include "brindlax/mcp/types.hpp"
#include "brindlax/safe_text.hpp"

namespace brindlax::mcp {

json make_request(std::int64_t id, std::string_view method, json params);
json make_notification(std::string_view method, json params);

// The text a message travels as, on one line. Throws std::invalid_argument for a message that
// holds text that is not UTF-8 (a tool name given as bytes, say).
std::string message_text(const json& message);

// A message read from what the server sent, or nothing when the text is not JSON or nests deeper
// than anything the client reads: nobody can answer such text.
std::optional<json> parse_message(std::string_view text);

// What one line or event of the server held: a message; or, for JSON the client cannot read (it
// nests too deep, or holds a number beyond the range of a double), the id at its top, so that the
// request it answers fails at once, and why; or neither, for text that is not JSON at all.
struct IncomingText {
    std::optional<json> message;
    json unreadable_id;  // null unless the text was such JSON with an id at its top
    std::string why_unreadable;
};

IncomingText read_incoming(std::string_view text);

// The failure of a request whose answer the client could not read.
MCPError unreadable_answer(std::string_view method, std::string_view why);

enum class MessageKind {
    Response,      // has an id and no method: the answer to one of our requests
    Request,       // has an id and a method: the server asks something of the client
    Notification,  // has a method and no id
    Unknown,       // anything else, which the client ignores
};

MessageKind kind_of(const json& message);

// The key the client files a request under until its response arrives: the id's JSON text.
std::string id_key(const json& id);

// The result of the response to `method`. Throws MCPError for an error response ("The MCP
// server answered tools/call with error -32602: Unknown tool: x"), its text cleaned of `secrets`,
// and for a response that has neither a result nor a proper error.
json result_of(const json& response, std::string_view method, const SentSecrets& secrets);

// The client's answer to a request from the server: an empty result to "ping", since a client
// must answer it; "Method not found" to everything else, as this client offers the server no
// capabilities (sampling, roots, elicitation) to call.
json answer_to_server_request(const json& request);

// The notification that tells the server the client no longer waits for request `id`.
json cancellation_notice(const json& id, std::string_view reason);

}  // namespace brindlax::mcp
