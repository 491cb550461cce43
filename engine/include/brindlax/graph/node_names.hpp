#pragma once

namespace brindlax::graph {

// The virtual entry and exit nodes every graph has.
inline constexpr const char* START_NODE = "__start__";
inline constexpr const char* END_NODE = "__end__";

}  // namespace brindlax::graph
