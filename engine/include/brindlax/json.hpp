#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brindlax/json_memory.hpp"

namespace brindlax {

// The engine's JSON value. Objects keep their keys in byte order, so a dump is canonical.
using json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, JsonAllocator>;

}  // namespace brindlax
