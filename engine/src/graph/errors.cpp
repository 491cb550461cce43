/*
 * Builds a node-failure exception whose message names the node, its attempt count and the cause's
 * text.
 */
#include "brindlax/graph/errors.hpp"

#include "brindlax/exception_text.hpp"

namespace brindlax::graph {

// The base message reads node_name before the member initializer moves it, because the base class
// is initialized first.
NodeExecutionError::NodeExecutionError(std::string node_name, std::int32_t attempts,
                                       std::exception_ptr cause)
    : std::runtime_error("Node '" + node_name + "' failed after " + std::to_string(attempts) +
                         (attempts == 1 ? " attempt: " : " attempts: ") + exception_text(cause)),
      node_name_(std::move(node_name)),
      attempts_(attempts),
      cause_(std::move(cause)) {}

}  // namespace brindlax::graph
