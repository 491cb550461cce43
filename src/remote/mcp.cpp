// The submodule `mcp`: the MCP client, the tools it hands to graphs, and MCPError.
//
// Every call that talks to the server releases the GIL for the engine call alone; the
// constructors and readers keep it. Ctrl-C gives up such a call, telling the server, and raises
// KeyboardInterrupt (brindlax/pybind/interruptible_wait.hpp).

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/mcp/client.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/interruptible_wait.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/submodule.hpp"
#include "mcp_registrations.hpp"

namespace brindlax::pybind {
namespace {

using mcp::CallToolResult;
using mcp::MCPClient;
using mcp::MCPTool;
using Token = std::shared_ptr<graph::CancelToken>;

// The docstrings below are passed to the binding calls in this file and are shown by Python's
// help().
constexpr const char* kModuleDoc =
    "MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its "
    "catalogue, and hand the tools straight to a graph node.";

constexpr const char* kToolDoc =
    "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct "
    "these yourself.\n\n"
    "A native asynchronous tool that genuinely suspends: a graph's tool node awaits the server's "
    "answer without holding a worker thread. Graph dispatch keeps repeated calls to one tool name "
    "conservative by default; after the host marks a server-safe tool Reentrant through "
    "ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC IDs can overlap when the "
    "server supports concurrency.";
constexpr const char* kGetDefinitionDoc =
    "The ChatTool the model sees: name, description, parameter schema.";
constexpr const char* kGetMcpDefinitionDoc =
    "The complete MCP tool definition, including output schema and metadata.";
constexpr const char* kExecuteResultDoc =
    "Execute directly and preserve structured, non-text, error, and metadata fields.";

constexpr const char* kClientDoc =
    "Client for an MCP server.\n\n"
    "Two transports:\n\n"
    "    MCPClient(\"http://127.0.0.1:8000/mcp\")      # HTTP\n"
    "    MCPClient([\"python\", \"server.py\"])          # stdio, spawns a subprocess\n\n"
    "The subprocess is terminated when the last reference to the session is dropped \u2014 which "
    "is the client, or any tool it produced.";
constexpr const char* kHttpInitDoc = "HTTP transport. Tool calls made through this server overlap.";
constexpr const char* kStdioInitDoc =
    "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved "
    "via PATH.\n\nRequests are correlated by JSON-RPC id, so calls overlap when the subprocess "
    "handles requests concurrently.";
constexpr const char* kInitializeDoc =
    "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport "
    "failures raise.";
constexpr const char* kGetInitializeResultDoc =
    "Return negotiated protocol, capabilities, server info, and instructions.";
constexpr const char* kListToolsDoc = "Fetch one tools/list page using an opaque cursor.";
constexpr const char* kGetToolDefinitionsDoc =
    "Fetch every tools/list page and preserve complete MCP metadata.";
constexpr const char* kGetToolsDoc =
    "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) \u2014 "
    "mixing them with your own Python tools is fine. Graph dispatch serializes one named tool by "
    "default; use ToolExecutionPolicyRegistry only when the server supports concurrent calls.";
constexpr const char* kCallToolDoc =
    "Call a tool by name, outside any graph. Returns the server's raw response \u2014 the MCP "
    "content envelope, {\"content\": [{\"type\": \"text\", \"text\": ...}]}.";
constexpr const char* kCallToolResultDoc =
    "Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC "
    "failures raise MCPError.";

// Omitted or None: an empty object. Anything else goes as it converts.
json tool_arguments(const py::object& arguments) {
    // None is the default of every arguments parameter bound in this file. So
    // tool.execute_result() or client.call_tool("search") sends {} rather than JSON null, and
    // client.call_tool("search", {"q": "x"}) sends {"q": "x"}.
    return arguments.is_none() ? json::object() : python_to_json(arguments);
}

// The call's result as the server sent it.
json call_tool(MCPClient& client, const std::string& name, const py::object& arguments) {
    // The arguments are converted here, before the wait starts, because python_to_json reads
    // Python objects and needs the GIL, which the wait gives up for the engine call. The lambda
    // sees only the finished json.
    const json engine_arguments = tool_arguments(arguments);
    // run_interruptibly_with_token hands the lambda its cancel token, and the lambda passes it to
    // the engine; name and engine_arguments are captured by reference from this frame. The raw
    // json is returned unconverted, so call_tool and call_tool_result share this path and differ
    // only in how they shape the answer.
    return run_interruptibly_with_token(
        [&](Token token) { return client.call_tool_async(name, engine_arguments, token); });
}

// Only the MCP tools of the engine's list reach Python; anything else is dropped.
py::list mcp_tools_of(std::vector<std::unique_ptr<Tool>> tools) {
    // The vector is taken by value, so the engine's list is moved in. Any tool still owned by it
    // when the function returns, including each non-MCP tool, is destroyed then.
    py::list found;
    for (auto& tool : tools) {
        // dynamic_cast yields null for a tool whose dynamic type is not MCPTool or derived from
        // it; such a tool is skipped and stays in its unique_ptr.
        auto* mcp_tool = dynamic_cast<MCPTool*>(tool.get());
        if (!mcp_tool) continue;
        // The shared_ptr takes the pointer first and release() then clears the unique_ptr, leaving
        // one owner. Without release(), the vector's destructor would delete the tool a second
        // time while Python still holds it.
        std::shared_ptr<MCPTool> shared(mcp_tool);
        tool.release();
        // py::cast uses the std::shared_ptr<MCPTool> holder declared in bind_mcp_tool, so the
        // Python object shares ownership and the tool lives while any Python reference to it does.
        found.append(py::cast(std::move(shared)));
    }
    return found;
}

void bind_mcp_tool(py::module_& mcp) {
    // Naming Tool as base lets an MCPTool go where a Tool is accepted, and pybind11 needs Tool
    // registered first with a matching shared_ptr holder. get_mcp_definition returns a reference
    // into the tool under reference_internal, so the Python value is no copy and keeps the tool
    // alive.
    py::class_<MCPTool, Tool, std::shared_ptr<MCPTool>>(mcp, "MCPTool", kToolDoc)
        .def("get_name", &MCPTool::get_name)
        .def("get_definition", &MCPTool::get_definition, kGetDefinitionDoc)
        .def("get_mcp_definition", &MCPTool::get_mcp_definition,
             py::return_value_policy::reference_internal, kGetMcpDefinitionDoc)
        .def(
            "execute_result",
            [](MCPTool& tool, const py::object& arguments) {
                // As in call_tool, the arguments are converted while the GIL is still held.
                const json engine_arguments = tool_arguments(arguments);
                // This goes through the tool's own call_async rather than the client.
                // parse_call_tool_result then turns the raw json into a CallToolResult record.
                return mcp::parse_call_tool_result(run_interruptibly_with_token(
                    [&](Token token) { return tool.call_async(engine_arguments, token); }));
            },
            py::arg("arguments") = py::none(), kExecuteResultDoc);
}

void bind_client_constructors(py::class_<MCPClient>& cls) {
    // pybind11 tries the overloads in the order registered. A str matches the server_url forms
    // (the second only when a config is also given), and a list of strings matches argv. pybind11
    // does not convert a str to a list of strings, so a URL never reaches the stdio form.
    cls.def(py::init<const std::string&>(), py::arg("server_url"), kHttpInitDoc)
        .def(py::init([](const std::string& server_url, const mcp::MCPClientConfig& config) {
                 // A factory returning unique_ptr, which MCPClient's default holder accepts.
                 return std::make_unique<MCPClient>(server_url, config);
             }),
             py::arg("server_url"), py::arg("config"))
        .def(py::init<std::vector<std::string>>(), py::arg("argv"), kStdioInitDoc);
}

void bind_client_session(py::class_<MCPClient>& cls) {
    // Only initialize waits on the server; is_initialized and get_initialize_result bind the
    // engine methods directly, with no wait around them.
    cls.def(
           "initialize",
           [](MCPClient& client, const std::string& client_name) {
               return run_interruptibly_with_token(
                   [&](Token token) { return client.initialize_async(client_name, token); });
           },
           py::arg("client_name") = "brindlax", kInitializeDoc)
        .def("is_initialized", &MCPClient::is_initialized)
        .def("get_initialize_result", &MCPClient::get_initialize_result, kGetInitializeResultDoc);
}

void bind_client_tools(py::class_<MCPClient>& cls) {
    cls.def(
           "list_tools",
           [](MCPClient& client, const std::optional<std::string>& cursor) {
               // A cursor of None becomes an empty optional and asks for the first page. For the
               // following page, pass the returned page's next_cursor back in, as in
               // client.list_tools(page.next_cursor).
               return mcp::parse_list_tools_page(run_interruptibly_with_token(
                   [&](Token token) { return client.list_tools_async(cursor, token); }));
           },
           py::arg("cursor") = py::none(), kListToolsDoc)
        .def(
            "get_tool_definitions",
            [](MCPClient& client) {
                // This uses the same wait as list_tools, but the engine fetches every page itself,
                // and the result goes to Python as returned, with no parse step here.
                return run_interruptibly_with_token(
                    [&](Token token) { return client.get_tool_definitions_async(token); });
            },
            kGetToolDefinitionsDoc)
        .def(
            "get_tools",
            [](MCPClient& client) {
                // There are two steps. The definitions are fetched under the wait, then tools_of
                // builds engine tools from them once the wait has ended, and mcp_tools_of keeps
                // only the MCPTool ones.
                return mcp_tools_of(client.tools_of(run_interruptibly_with_token(
                    [&](Token token) { return client.get_tool_definitions_async(token); })));
            },
            kGetToolsDoc)
        .def(
            "call_tool",
            [](MCPClient& client, const std::string& name, const py::object& arguments) {
                // This gives the raw envelope as plain Python dicts and lists; call_tool_result
                // below parses the same json into a record instead.
                return json_to_python(call_tool(client, name, arguments));
            },
            py::arg("name"), py::arg("arguments") = py::none(), kCallToolDoc)
        .def(
            "call_tool_result",
            [](MCPClient& client, const std::string& name, const py::object& arguments) {
                return mcp::parse_call_tool_result(call_tool(client, name, arguments));
            },
            py::arg("name"), py::arg("arguments") = py::none(), kCallToolResultDoc);
}

}  // namespace

void init_mcp(py::module_& module) {
    py::module_ mcp = def_registered_submodule(module, "mcp", kModuleDoc);
    // Any mcp::MCPError thrown inside a binding reaches Python as mcp.MCPError, a subclass of
    // RuntimeError, so except RuntimeError also catches it.
    py::register_exception<mcp::MCPError>(mcp, "MCPError", PyExc_RuntimeError);
    // The records are registered before the tool and client so that pybind11 can print their
    // Python names in the signatures it generates for methods that take or return them, such as
    // the config constructor.
    bind_mcp_records(mcp);
    bind_mcp_tool(mcp);
    // The class object is made once here and handed to the three helpers, which add constructors,
    // session methods and tool methods in turn.
    py::class_<MCPClient> client(mcp, "MCPClient", kClientDoc);
    bind_client_constructors(client);
    bind_client_session(client);
    bind_client_tools(client);
}

}  // namespace brindlax::pybind
