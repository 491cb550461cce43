#pragma once

#include <exception>
#include <string>

namespace brindlax::graph {

// The what() of a stored exception, for messages and events.
std::string exception_text(const std::exception_ptr& error);

}  // namespace brindlax::graph
