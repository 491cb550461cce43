#pragma once

#include <cstdint>

namespace brindlax::graph {

// Which kinds of events a streamed run emits; a flag set.
enum class StreamMode : std::uint8_t {
    EVENTS = 1,
    TOKENS = 2,
    VALUES = 4,
    UPDATES = 8,
    DEBUG = 16,
    ALL = 255,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr StreamMode operator&(StreamMode a, StreamMode b) {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}

}  // namespace brindlax::graph
