#pragma once

#include <nlohmann/json.hpp>

namespace brindlax {

// The engine's JSON value. Objects keep their keys in byte order, so a dump is canonical.
using json = nlohmann::json;

}  // namespace brindlax
