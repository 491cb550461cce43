// The MCP session over the stdio transport, with children that no MCP server would be: what the
// Python tests cannot make a real server do (a short request timeout, a request from the server
// the client cannot serve, a child that closes its output and lives on).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "brindlax/mcp/types.hpp"
#include "brindlax/run_blocking.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_transport.hpp"

namespace {

using namespace std::chrono_literals;
using brindlax::json;
using brindlax::run_blocking;
using brindlax::mcp::MCPError;
using brindlax::mcp::Session;
using brindlax::mcp::StdioTransport;

std::string failure_of(Session& session, const std::string& method) {
    try {
        run_blocking(session.call(method, json::object()));
    } catch (const MCPError& error) {
        return error.what();
    }
    return "no failure";
}

Session session_with(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s) {
    return Session(std::make_unique<StdioTransport>(argv), timeout);
}

TEST(McpStdioSession, ARequestTheServerNeverAnswersTimesOut) {
    Session session = session_with({"sleep", "30"}, 200ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(session, "tools/list"),
              "The MCP request tools/list timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// `cat` sends every message back: the client's request comes back as a request from the
// server, which the client refuses; the refusal comes back as the answer to its own request.
TEST(McpStdioSession, RequestsFromTheServerAreAnsweredAndAnswersFoundByTheirIds) {
    Session session = session_with({"cat"});
    EXPECT_EQ(failure_of(session, "tools/list"),
              "The MCP server answered tools/list with error -32601: Method not found: tools/list");
}

TEST(McpStdioSession, AChildThatClosesItsOutputEndsTheSession) {
    Session session = session_with({"sh", "-c", "exec >&-; exec sleep 30"});
    EXPECT_EQ(failure_of(session, "tools/list"), "The MCP server \"sh\" closed its output");
}

TEST(McpStdioSession, ATimeoutThatIsNotPositiveIsRefused) {
    EXPECT_THROW(session_with({"cat"}, 0ms), std::invalid_argument);
}

}  // namespace
