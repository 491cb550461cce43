#pragma once

// The MCP client: reaches a server that speaks the Model Context Protocol, over streamable HTTP
// or over the pipes of a child process (stdio), lists its tools, calls them, and hands them to
// graphs as engine tools.
//
//     MCPClient client({"python", "server.py"});
//     client.initialize("my-agent");
//     CallToolResult result = client.call_tool_result("add", {{"a", 1}, {"b", 2}});
//     node_context.tools = client.get_tools();
//
// A client shares its session with the tools it produced; the session ends (for stdio, its child
// process is ended) when the last of them is gone. Every operation may be called from any thread,
// and calls overlap: over HTTP each request is an exchange of its own, over stdio requests are
// told apart by their JSON-RPC ids. Every failure is an MCPError (types.hpp), except a run's
// cancellation, which stays graph::CancelledException.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/mcp/types.hpp"
#include "brindlax/tool.hpp"

namespace brindlax::mcp {

class Session;

// A tool of an MCP server as an engine tool. Graph dispatch awaits it without holding a thread:
// the call waits on the transport. The run's cancellation stops the wait and tells the server.
// A call the server answers with isError fails with MCPError carrying the result's text.
class MCPTool : public Tool, public ContextualAsyncTool {
  public:
    MCPTool(std::shared_ptr<Session> session, ToolDefinition definition);

    ChatTool get_definition() const override;
    std::string get_name() const override;
    // The text of the result (call_result_text); blocks the calling thread.
    std::string execute(const json& arguments) override;
    asio::awaitable<std::string> execute_async(const json& arguments) override;
    asio::awaitable<std::string> execute_async_with_context(const json& arguments,
                                                            ToolExecutionContext context) override;

    const ToolDefinition& get_mcp_definition() const { return definition_; }
    // The whole result, an error result included; blocks the calling thread.
    CallToolResult execute_result(const json& arguments);
    // The result as the server sent it (parse_call_tool_result reads it), awaited: cancelling
    // `cancel` (may be empty) stops the wait, tells the server, and ends the call with
    // graph::CancelledException.
    asio::awaitable<json> call_async(json arguments, std::shared_ptr<graph::CancelToken> cancel);

  private:
    asio::awaitable<std::string> result_text(json arguments,
                                             std::shared_ptr<graph::CancelToken> cancel);

    std::shared_ptr<Session> session_;
    ToolDefinition definition_;
};

class MCPClient {
  public:
    // Streamable HTTP to `server_url` (http or https). Nothing is sent before the first request.
    // Throws std::invalid_argument for a URL that is not http(s).
    explicit MCPClient(const std::string& server_url);
    MCPClient(const std::string& server_url, MCPClientConfig config);
    // stdio: starts argv[0] (looked up on PATH) with the remaining arguments, never through a
    // shell. Throws std::invalid_argument for an empty argv, MCPError when it cannot start.
    explicit MCPClient(std::vector<std::string> argv);

    // The handshake under `client_name`, unless it was made; true when this call made it.
    bool initialize(const std::string& client_name);
    asio::awaitable<bool> initialize_async(std::string client_name,
                                           std::shared_ptr<graph::CancelToken> cancel);
    bool is_initialized() const;
    // Throws MCPError before the handshake.
    InitializeResult get_initialize_result() const;

    // The operations below make the handshake first when it was not made. Each blocks the
    // calling thread until its answer arrives.
    ListToolsPage list_tools(const std::optional<std::string>& cursor);
    // Every page, in order. Throws MCPError when the server repeats a cursor.
    std::vector<ToolDefinition> get_tool_definitions();
    // Every tool as an MCPTool sharing this client's session.
    std::vector<std::unique_ptr<Tool>> get_tools();
    // The call's result as the server sent it; an error result is returned, not thrown.
    json call_tool(const std::string& name, const json& arguments);
    CallToolResult call_tool_result(const std::string& name, const json& arguments);

    // Awaitable twins of the blocking calls, for a caller that runs the wait itself: cancelling
    // `cancel` (may be empty) stops the wait, tells the server, and ends the call with
    // graph::CancelledException. A handshake they make first is awaited the same way. Records
    // come as the server sent them (list_tools_async: parse_list_tools_page reads it), since
    // GCC 12 destroys an aggregate that a co_await expression yields twice.
    asio::awaitable<json> list_tools_async(std::optional<std::string> cursor,
                                           std::shared_ptr<graph::CancelToken> cancel);
    asio::awaitable<std::vector<ToolDefinition>> get_tool_definitions_async(
        std::shared_ptr<graph::CancelToken> cancel);
    asio::awaitable<json> call_tool_async(std::string name, json arguments,
                                          std::shared_ptr<graph::CancelToken> cancel);
    // The tools of `definitions` as MCPTools sharing this client's session.
    std::vector<std::unique_ptr<Tool>> tools_of(std::vector<ToolDefinition> definitions) const;

  private:
    std::shared_ptr<Session> session_;
};

}  // namespace brindlax::mcp
