#pragma once

#include <string>

#include "brindlax/json.hpp"
#include "brindlax/value_list.hpp"

namespace brindlax::graph {

// A dynamic fan-out request: run target_node once more with its own input.
struct Send {
    std::string target_node;
    json input = json::object();
};

using SendList = ValueList<Send>;

}  // namespace brindlax::graph
