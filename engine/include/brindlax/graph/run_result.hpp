#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlax/graph/channel_value.hpp"
#include "brindlax/json.hpp"
#include "qarn/message.hpp"
#include "qarn/outcome.hpp"
#include "qarn/usage.hpp"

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

// The marker member that names the record of the run's native messages in its native history
// archive.
inline constexpr const char* NATIVE_HISTORY_REFERENCE_KEY = "native_history_reference";

// A run's final state: an object of channel values and, when there is one, the marker object
// under MARKER_KEY. The values stay shared with the run's last state; the state is made into
// one JSON value only when something reads it whole (to_json, operator[], ==), once. A
// member's value() and a Python read of the channels do without it.
class RunOutput {
  public:
    using Channels = std::map<std::string, ChannelValue>;

    RunOutput() = default;  // null
    RunOutput(Channels channels, json marker);
    // An output given whole (a record made by hand).
    RunOutput(json whole);  // NOLINT(google-explicit-constructor)

    const json& to_json() const;
    operator const json&() const { return to_json(); }  // NOLINT(google-explicit-constructor)
    const json& operator[](const std::string& key) const { return to_json()[key]; }
    bool contains(const std::string& key) const;
    // A member's value, or `fallback` when there is no such member.
    json value(const std::string& key, const json& fallback) const;
    friend bool operator==(const RunOutput& left, const RunOutput& right) {
        return left.to_json() == right.to_json();
    }

    // The channels (null for an output given whole) and the marker object (null when there is
    // none).
    const Channels* channels() const { return channels_.get(); }
    const json& marker() const { return marker_; }

  private:
    struct Whole {
        std::once_flag made;
        json value;
    };

    std::shared_ptr<const Channels> channels_;
    json marker_;
    std::shared_ptr<Whole> whole_ = std::make_shared<Whole>();
};

// How a run ended. `output` is the final state: an object of channel values, plus the marker
// object under MARKER_KEY when the run ended at a limit ({"max_steps_exhausted": true}) or kept
// its native messages in a native history archive ({"native_history_reference": "nar1:..."}).
struct RunResult {
    RunOutput output;
    bool interrupted = false;
    std::string interrupt_node;
    json interrupt_value;
    std::string interrupt_reason;  // what the interrupting node said (NodeInterrupt::reason)
    std::string checkpoint_id;     // the run's last checkpoint; empty when none was kept
    std::vector<std::string> execution_trace;  // nodes in the order they ran
    // The reports merged into the run's usage accumulator when the run ended; cumulative over
    // every run that shared the accumulator.
    qarn::Usage usage;
    // The native provider messages this run's nodes wrote (ChannelWrite::native_messages), in
    // the order their writes were applied.
    std::vector<qarn::Message> native_messages;
    // The run's provider outcomes record as it stood when the run ended.
    std::vector<qarn::SharedOutcome> provider_outcomes;

    // Read from the interrupted flag and the marker; a missing or malformed marker reads false.
    RunStatus status() const;
    bool max_steps_exhausted() const;
    bool safe_point_reached() const;
};

}  // namespace brindlax::graph
