/*
 * Exposes an MCP server's tools through one shared Session. MCPClient builds the session over an
 * HTTP or stdio transport, pages through tools/list, and wraps each definition in an MCPTool that
 * holds the same session. Each synchronous method runs its coroutine counterpart through
 * run_blocking, so both paths send the same JSON-RPC calls. MCPClient's list and call coroutines
 * first await ensure_initialized_async, while MCPTool's calls go to session_->call without that
 * step.
 */
#include "brindlax/mcp/client.hpp"

#include <set>
#include <utility>

#include "brindlax/run_blocking.hpp"
#include "brindlax/safe_text.hpp"
#include "http_transport.hpp"
#include "session.hpp"
#include "stdio_transport.hpp"

namespace brindlax::mcp {
namespace {

// Arguments are passed on as given, with no check against the tool's schema.
json call_params(const std::string& name, const json& arguments) {
    return json{{"name", name}, {"arguments", arguments}};
}

// What the model is told about a tool that arrived without a parameter schema: it takes none.
json parameters_of(const ToolDefinition& definition) {
    // Any schema that is not an object, null or an array included, is replaced.
    if (definition.input_schema.is_object()) return definition.input_schema;
    return json{{"type", "object"}, {"properties", json::object()}};
}

}  // namespace

MCPTool::MCPTool(std::shared_ptr<Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

ChatTool MCPTool::get_definition() const {
    return ChatTool{definition_.name, definition_.description, parameters_of(definition_)};
}

std::string MCPTool::get_name() const { return definition_.name; }

std::string MCPTool::execute(const json& arguments) {
    return run_blocking(result_text(arguments, nullptr));
}

asio::awaitable<std::string> MCPTool::execute_async(const json& arguments) {
    co_return co_await result_text(arguments, nullptr);
}

asio::awaitable<std::string> MCPTool::execute_async_with_context(const json& arguments,
                                                                 ToolExecutionContext context) {
    // Only the context's cancel token is used here.
    co_return co_await result_text(arguments, std::move(context.cancel_token));
}

CallToolResult MCPTool::execute_result(const json& arguments) {
    // Unlike execute, this returns a result flagged is_error instead of throwing.
    return parse_call_tool_result(run_blocking(call_async(arguments, nullptr)));
}

asio::awaitable<json> MCPTool::call_async(json arguments,
                                          std::shared_ptr<graph::CancelToken> cancel) {
    std::string method = "tools/call";
    json params = call_params(definition_.name, arguments);
    co_return co_await session_->call(std::move(method), std::move(params), std::move(cancel));
}

// The call's arguments are named locals: GCC 12 destroys a temporary made inside a co_await
// expression twice.
asio::awaitable<std::string> MCPTool::result_text(json arguments,
                                                  std::shared_ptr<graph::CancelToken> cancel) {
    std::string method = "tools/call";
    json params = call_params(definition_.name, arguments);
    const json answer =
        co_await session_->call(std::move(method), std::move(params), std::move(cancel));
    const CallToolResult result = parse_call_tool_result(answer);
    // A tool-reported error becomes an MCPError carrying the same text a success would have
    // returned.
    if (result.is_error) throw MCPError(call_result_text(result));
    co_return call_result_text(result);
}

MCPClient::MCPClient(const std::string& server_url) : MCPClient(server_url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& server_url, MCPClientConfig config) {
    const auto timeout = config.request_timeout;
    // The timeout is read before config is moved into the transport, so the session gets the
    // caller's value whatever the move leaves behind.
    session_ = std::make_shared<Session>(
        std::make_unique<HttpTransport>(server_url, std::move(config)), timeout);
}

MCPClient::MCPClient(std::vector<std::string> argv)
    : session_(std::make_shared<Session>(std::make_unique<StdioTransport>(argv),
                                         MCPClientConfig{}.request_timeout)) {}

bool MCPClient::initialize(const std::string& client_name) {
    return session_->initialize(client_name);
}

asio::awaitable<bool> MCPClient::initialize_async(std::string client_name,
                                                  std::shared_ptr<graph::CancelToken> cancel) {
    co_return co_await session_->initialize_async(std::move(client_name), std::move(cancel));
}

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
    // Returns a single page; the caller passes next_cursor back in to get the following one.
    return parse_list_tools_page(run_blocking(list_tools_async(cursor, nullptr)));
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
    return run_blocking(get_tool_definitions_async(nullptr));
}

std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
    return tools_of(get_tool_definitions());
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
    return run_blocking(call_tool_async(name, arguments, nullptr));
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
    return parse_call_tool_result(call_tool(name, arguments));
}

asio::awaitable<json> MCPClient::list_tools_async(std::optional<std::string> cursor,
                                                  std::shared_ptr<graph::CancelToken> cancel) {
    // The session's initialization step is awaited before every request, so these calls are not
    // ordered after initialize() by the caller.
    co_await session_->ensure_initialized_async(cancel);
    std::string method = "tools/list";
    json params = json::object();
    // With no cursor, params stays an empty object, which asks for the first page.
    if (cursor) params["cursor"] = *cursor;
    co_return co_await session_->call(std::move(method), std::move(params), std::move(cancel));
}

asio::awaitable<std::vector<ToolDefinition>> MCPClient::get_tool_definitions_async(
    std::shared_ptr<graph::CancelToken> cancel) {
    std::vector<ToolDefinition> definitions;
    // A repeated cursor would loop forever. For pages a, b, a, the second a fails the insert and
    // throws instead.
    std::set<std::string> cursors_seen;
    std::optional<std::string> cursor;
    do {
        const json answer = co_await list_tools_async(cursor, cancel);
        ListToolsPage page = parse_list_tools_page(answer);
        // Tools from all pages are appended in page order, and duplicates across pages are kept.
        for (auto& tool : page.tools) definitions.push_back(std::move(tool));
        cursor = std::move(page.next_cursor);
        if (cursor && !cursors_seen.insert(*cursor).second) {
            throw MCPError("The MCP server repeated the tools/list cursor \"" +
                           safe_text(*cursor, {}, 100) + "\"");
        }
    } while (cursor);
    co_return definitions;
}

asio::awaitable<json> MCPClient::call_tool_async(std::string name, json arguments,
                                                 std::shared_ptr<graph::CancelToken> cancel) {
    co_await session_->ensure_initialized_async(cancel);
    std::string method = "tools/call";
    json params = call_params(name, arguments);
    co_return co_await session_->call(std::move(method), std::move(params), std::move(cancel));
}

std::vector<std::unique_ptr<Tool>> MCPClient::tools_of(
    std::vector<ToolDefinition> definitions) const {
    std::vector<std::unique_ptr<Tool>> tools;
    // Each MCPTool keeps a shared_ptr to the session, so the session lives as long as any tool
    // does, even after the client is gone.
    for (auto& definition : definitions)
        tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
    return tools;
}

}  // namespace brindlax::mcp
