#pragma once

// The program commands as graph node types. A program names them through the authoring
// vocabulary's `command` object; the compiler seals them into the core definitions as nodes of
// these types:
//
//   "program.await_input"        {"writes", "prompt"?, "schema"?, "expires_after_ms"?}
//   "program.request_capability" {"capability", "writes", "arguments"?, "reads"?, "schema"?}
//   "program.call_graph"         {"graph", "writes", "input"?}
//   "program.run_definition"     {"reads", "writes", "input"?}
//
// await_input and request_capability pause the run with a NodeInterrupt whose value says what it
// waits for ({"command": "await_input", "prompt", "schema", "expires_after_ms"} or
// {"command": "request_capability", "capability", "arguments", "schema"}); the answer stays out
// of "messages". When the run resumes in answer to that interrupt, the node writes the answer to
// its `writes` channel. call_graph and run_definition start child runs through the ChildRuns of
// the program runtime that runs them; made without one, they fail when executed.

#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_factory.hpp"
#include "brindlax/json.hpp"

namespace brindlax::program {

inline constexpr const char* kAwaitInputType = "program.await_input";
inline constexpr const char* kRequestCapabilityType = "program.request_capability";
inline constexpr const char* kCallGraphType = "program.call_graph";
inline constexpr const char* kRunDefinitionType = "program.run_definition";

// One execution of a child-run node, as the program runtime sees it.
struct ChildCall {
    const std::string& node;         // the node that starts the child
    const graph::NodeInput& parent;  // its execution
    // Set when this execution answers the interrupt that the node's child run left: the
    // answer, for the runtime to resume that child with instead of starting a new one.
    std::optional<json> answer;
};

// What the child-run commands need of the program runtime. An interrupt of the child reaches
// the caller as a NodeInterrupt of the calling node; when the run resumes, the node runs again
// with the answer in ChildCall::answer.
class ChildRuns {
  public:
    virtual ~ChildRuns() = default;
    // Runs the core named `graph` of the running program as a child, from `input`
    // ({channel: value}); returns the child's output.
    virtual asio::awaitable<json> run_graph(const std::string& graph, json input,
                                            ChildCall call) = 0;
    // Compiles `definition` (docs/graph-format.md) with the program's registry and runs it as a
    // child; returns its output.
    virtual asio::awaitable<json> run_definition(json definition, json input, ChildCall call) = 0;
};

// The four command types by name. Each factory refuses a config of the wrong shape with
// std::invalid_argument naming the node and the key, as the graph compiler expects of a factory.
std::map<std::string, graph::NodeFactoryFunction> command_node_types(
    std::shared_ptr<ChildRuns> children);

}  // namespace brindlax::program
