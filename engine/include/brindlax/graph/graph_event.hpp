#pragma once

#include <cstdint>
#include <string>

#include "brindlax/json.hpp"

namespace brindlax::graph {

// One event of a streamed run; type selects how data reads.
struct GraphEvent {
    enum class Type : std::int32_t {
        NODE_START = 0,
        NODE_END = 1,
        LLM_TOKEN = 2,
        CHANNEL_WRITE = 3,
        INTERRUPT = 4,
        ERROR = 5,
    };

    Type type = Type::NODE_START;
    std::string node_name;
    json data;
};

}  // namespace brindlax::graph
