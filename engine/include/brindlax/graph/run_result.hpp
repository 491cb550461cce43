#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::graph {

// The key of the final state that holds the run's markers, and a name no channel or node may
// take.
inline constexpr const char* MARKER_KEY = "_brindlax";

enum class RunStatus : std::int32_t {
    Completed = 0,
    Interrupted = 1,
    StepLimit = 2,  // max_steps ended the run while work remained
    SafePoint = 3,  // the run stopped at a safe point
};

// How a run ended. `output` is the final state: an object of channel values, plus, when the
// run ended at a limit, the marker object under MARKER_KEY ({"max_steps_exhausted": true}).
//
// Usage totals, native provider messages and provider outcomes join this record with the
// parts of the engine that fill them.
struct RunResult {
    json output;
    bool interrupted = false;
    std::string interrupt_node;
    json interrupt_value;
    std::string checkpoint_id;  // the run's last checkpoint; empty when none was kept
    std::vector<std::string> execution_trace;  // nodes in the order they ran

    // Read from the interrupted flag and the marker; a missing or malformed marker reads false.
    RunStatus status() const;
    bool max_steps_exhausted() const;
    bool safe_point_reached() const;
};

}  // namespace brindlax::graph
