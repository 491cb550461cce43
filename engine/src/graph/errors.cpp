#include "brindlax/graph/errors.hpp"

namespace brindlax::graph {

std::string exception_text(const std::exception_ptr& cause) {
    if (!cause) return "no cause recorded";
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

NodeExecutionError::NodeExecutionError(std::string node_name, std::int32_t attempts,
                                       std::exception_ptr cause)
    : std::runtime_error("Node '" + node_name + "' failed after " + std::to_string(attempts) +
                         (attempts == 1 ? " attempt: " : " attempts: ") + exception_text(cause)),
      node_name_(std::move(node_name)),
      attempts_(attempts),
      cause_(std::move(cause)) {}

}  // namespace brindlax::graph
