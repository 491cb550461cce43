#pragma once

// The records of the MCP client: its configuration, what a server answers to the handshake, to
// tools/list and to tools/call, and the error every MCP failure is reported with.
//
// The records are read from the server's JSON-RPC results by the parse_* functions below. Each
// keeps the whole result it was read from as `raw`, so nothing a server sends is lost, and reads
// the fields it names: a field the server left out keeps the record's default (an empty string,
// JSON null, and for `meta` and `raw` an empty JSON object).

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::mcp {

// Any failure of the MCP client: a transport that failed, a server process that ended, a request
// that timed out, a JSON-RPC error answer, a reply that does not follow the protocol.
class MCPError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An HTTP header as (name, value).
using HttpHeader = std::pair<std::string, std::string>;

struct MCPClientConfig {
    // How long one request may wait for its answer, from the moment it is sent.
    std::chrono::milliseconds request_timeout{30000};
    // Sent with every HTTP request, after the protocol's own headers.
    std::vector<HttpHeader> headers;
    // Headers made anew for every HTTP request (a token that is refreshed, say), sent after
    // `headers`; empty: none. Called on the thread that sends the request, never under a lock of
    // the client; an exception it throws fails that request.
    std::function<std::vector<HttpHeader>()> header_provider;
};

// What the server answered to the handshake.
struct InitializeResult {
    std::string protocol_version;
    json capabilities;
    json server_info;
    std::string instructions;
    json raw = json::object();
};

// One tool of the server, as tools/list describes it.
struct ToolDefinition {
    std::string name;
    std::string title;
    std::string description;
    json icons;
    json input_schema;
    json output_schema;
    json annotations;
    json execution;
    json meta = json::object();
    json raw = json::object();
};

// One page of the server's tool list; `next_cursor` asks for the next one.
struct ListToolsPage {
    std::vector<ToolDefinition> tools;
    std::optional<std::string> next_cursor;
    json meta = json::object();
    json raw = json::object();
};

// The result of one tool call. A tool that failed says so with `is_error`; its content then
// tells why.
struct CallToolResult {
    json content = json::array();
    json structured_content;
    bool is_error = false;
    json meta = json::object();
    json raw = json::object();
};

// The records read from a JSON-RPC result. A result that does not have the protocol's shape
// (not an object, a required field missing, a field of the wrong type) throws MCPError naming
// the method and the field.
InitializeResult parse_initialize_result(const json& result);
ToolDefinition parse_tool_definition(const json& tool);
ListToolsPage parse_list_tools_page(const json& result);
CallToolResult parse_call_tool_result(const json& result);

// What a model is told of a call's result: the text of its text items, one per line; without
// any, the structured content as JSON text, or else the content items as JSON text.
std::string call_result_text(const CallToolResult& result);

}  // namespace brindlax::mcp
