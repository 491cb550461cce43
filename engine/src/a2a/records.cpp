/*
 * Builds a text Part and turns a TaskState into its name by using the state's numeric value as an
 * index into a name table; a value past the table's end gives "unknown".
 */
#include <array>
#include <utility>

#include "brindlax/a2a/message.hpp"
#include "brindlax/a2a/task.hpp"

namespace brindlax::a2a {

Part Part::text_part(std::string text) {
    Part part;
    part.kind = "text";
    part.text = std::move(text);
    return part;
}

std::string task_state_to_string(TaskState state) {
    static constexpr std::array<const char*, 9> kNames = {
        "submitted", "working",  "input-required", "completed", "canceled",
        "failed",    "rejected", "auth-required",  "unknown",
    };
    auto index = static_cast<std::size_t>(state);
    return index < kNames.size() ? kNames[index] : "unknown";
}

}  // namespace brindlax::a2a
