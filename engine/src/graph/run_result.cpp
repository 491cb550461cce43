/*
 * RunOutput holds a run's output either as typed channels plus a marker or as one JSON object. The
 * whole-JSON form is built lazily at most once through call_once. RunResult reads its status flags
 * from the marker.
 */
#include "brindlax/graph/run_result.hpp"

namespace brindlax::graph {
namespace {

// A boolean member of the marker object; anything missing or malformed is false.
bool marker_flag(const json& marker, const char* key) {
    if (!marker.is_object()) return false;
    auto flag = marker.find(key);
    return flag != marker.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

RunOutput::RunOutput(Channels channels, json marker)
    : channels_(std::make_shared<const Channels>(std::move(channels))),
      marker_(std::move(marker)) {}

// The marker is pulled out so marker() works for this form too. channels_ stays null, which routes
// contains and value through the stored JSON.
RunOutput::RunOutput(json whole) {
    if (whole.is_object()) {
        if (const auto marker = whole.find(MARKER_KEY); marker != whole.end()) marker_ = *marker;
    }
    std::call_once(whole_->made, [&] { whole_->value = std::move(whole); });
}

const json& RunOutput::to_json() const {
    // For an output made from channels, each channel is converted and the marker is added only
    // when non-null. For one made from whole JSON, the once-flag is already spent and the stored
    // value is returned.
    std::call_once(whole_->made, [&] {
        if (!channels_) return;
        json whole = json::object();
        for (const auto& [name, value] : *channels_) whole[name] = value.to_json();
        if (!marker_.is_null()) whole[MARKER_KEY] = marker_;
        whole_->value = std::move(whole);
    });
    return whole_->value;
}

bool RunOutput::contains(const std::string& key) const {
    if (!channels_) return to_json().is_object() && to_json().contains(key);
    if (key == MARKER_KEY) return !marker_.is_null();
    return channels_->count(key) != 0;
}

json RunOutput::value(const std::string& key, const json& fallback) const {
    // With no channels, a non-object whole JSON answers every key with the fallback.
    if (!channels_) return to_json().is_object() ? to_json().value(key, fallback) : fallback;
    if (key == MARKER_KEY) return marker_.is_null() ? fallback : marker_;
    const auto found = channels_->find(key);
    return found == channels_->end() ? fallback : found->second.to_json();
}

bool RunResult::max_steps_exhausted() const {
    return marker_flag(output.marker(), "max_steps_exhausted");
}

bool RunResult::safe_point_reached() const { return marker_flag(output.marker(), "safe_point"); }

// Checked in order: an interrupt wins over the safe_point flag, which wins over the step limit. A
// run that is interrupted and also has max_steps_exhausted set reports Interrupted.
RunStatus RunResult::status() const {
    if (interrupted) return RunStatus::Interrupted;
    if (safe_point_reached()) return RunStatus::SafePoint;
    if (max_steps_exhausted()) return RunStatus::StepLimit;
    return RunStatus::Completed;
}

}  // namespace brindlax::graph
