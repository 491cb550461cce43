#pragma once

#include <string>

#include "brindlax/graph/channel_write.hpp"

namespace brindlax::graph {

// A routing override: apply the updates and go to goto_node, bypassing the graph's edges.
struct Command {
    std::string goto_node;
    ChannelWriteList updates;
};

}  // namespace brindlax::graph
