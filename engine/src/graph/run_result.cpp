#include "brindlax/graph/run_result.hpp"

namespace brindlax::graph {
namespace {

// A boolean member of the final state's marker object; anything missing or malformed is false.
bool marker_flag(const json& output, const char* key) {
    if (!output.is_object()) return false;
    auto marker = output.find(MARKER_KEY);
    if (marker == output.end() || !marker->is_object()) return false;
    auto flag = marker->find(key);
    return flag != marker->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

bool RunResult::max_steps_exhausted() const { return marker_flag(output, "max_steps_exhausted"); }

bool RunResult::safe_point_reached() const { return marker_flag(output, "safe_point"); }

RunStatus RunResult::status() const {
    if (interrupted) return RunStatus::Interrupted;
    if (safe_point_reached()) return RunStatus::SafePoint;
    if (max_steps_exhausted()) return RunStatus::StepLimit;
    return RunStatus::Completed;
}

}  // namespace brindlax::graph
