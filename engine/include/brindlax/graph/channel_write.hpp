#pragma once

#include <cstdint>
#include <string>

#include "brindlax/json.hpp"
#include "brindlax/value_list.hpp"

namespace brindlax::graph {

// A write to a named state channel.
struct ChannelWrite {
    enum class Mode : std::int32_t {
        REDUCE = 0,     // feed the value through the channel's reducer
        OVERWRITE = 1,  // replace the channel's value outright
    };

    std::string channel;
    json value;
    Mode mode = Mode::REDUCE;
};

using ChannelWriteList = ValueList<ChannelWrite>;

}  // namespace brindlax::graph
