#pragma once

// The configuration rules the built-in node types share.

#include <initializer_list>
#include <string>

#include "brindlax/json.hpp"

namespace brindlax::graph {

// Refuses, with std::invalid_argument naming the node and the key, a config with a key outside
// `known`, so a misspelt setting never passes silently.
void check_config_keys(const char* type, const std::string& node, const json& config,
                       std::initializer_list<const char*> known);

// The string under `key`, or `fallback` when the config has none; any other value is refused
// with std::invalid_argument.
std::string config_string(const char* type, const std::string& node, const json& config,
                          const char* key, const std::string& fallback);

}  // namespace brindlax::graph
