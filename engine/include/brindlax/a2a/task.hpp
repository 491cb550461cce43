#pragma once

// A task an agent works on: its status, the artifacts it produced and the messages it saw.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/a2a/message.hpp"
#include "brindlax/json.hpp"

namespace brindlax::a2a {

enum class TaskState : std::int32_t {
    Submitted = 0,
    Working = 1,
    InputRequired = 2,
    Completed = 3,
    Canceled = 4,
    Failed = 5,
    Rejected = 6,
    AuthRequired = 7,
    Unknown = 8,
};

// The state's name in the 0.3 dialect: "submitted", "input-required", ...
std::string task_state_to_string(TaskState state);

// Submitted and Working are the only states in which the agent still works without being asked.
inline bool task_state_is_settled(TaskState state) {
    return state != TaskState::Submitted && state != TaskState::Working;
}

// Completed, Canceled, Failed and Rejected: states a task never leaves.
inline bool task_state_is_terminal(TaskState state) {
    return state == TaskState::Completed || state == TaskState::Canceled ||
           state == TaskState::Failed || state == TaskState::Rejected;
}

struct Artifact {
    std::string artifact_id;
    std::vector<Part> parts;
    std::optional<std::string> name;
    std::optional<std::string> description;
    json metadata;
};

struct TaskStatus {
    TaskState state = TaskState::Submitted;
    std::optional<Message> message;
    std::optional<std::string> timestamp;  // ISO 8601, as the agent wrote it
};

struct Task {
    std::string id;
    std::string context_id;
    TaskStatus status;
    std::vector<Artifact> artifacts;
    std::vector<Message> history;
    json metadata;
    std::string kind = "task";  // the 0.3 dialect's type tag
};

}  // namespace brindlax::a2a
