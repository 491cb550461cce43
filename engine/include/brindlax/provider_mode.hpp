#pragma once

#include <cstdint>

namespace brindlax {

// How a provider request returns its answer: all at once, or as a stream of events.
enum class ProviderMode : std::uint8_t { Collect = 0, Stream = 1 };

}  // namespace brindlax
