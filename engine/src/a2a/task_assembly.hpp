#pragma once

// The task a send answers with, put together from what the agent sent: a task as it stands, a
// message instead of a task, or the events of a stream one by one.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlax/a2a/send_params.hpp"

namespace brindlax::a2a {

// An agent may answer with a message instead of a task. That answer is the task's whole
// outcome: a Completed task (id and context from the message, often empty) whose status
// carries the message, with the sent and the received message as its history.
Task task_of_reply(const Message& sent, Message reply);

class TaskAssembly {
  public:
    // What the task holds is bounded at `max_bytes`, counted by the events that make it: a
    // stream may run as long as it likes while its events replace what they repeat.
    TaskAssembly(Message sent, std::uint64_t max_bytes);

    // Takes in the next event, `event_bytes` long as the agent sent it: a task replaces the task
    // so far, a status update sets the status (and adds its message to the history unless a
    // message of its id is there), an artifact update adds the artifact or, when it appends,
    // extends the artifact of the same id. Each takes the same time however long the task is.
    // Throws once the task would hold more than its bound.
    void add(const StreamEvent& event, std::uint64_t event_bytes);
    bool has_task() const { return task_.has_value(); }
    // The task so far; the sent message opens the history of a task no event gave whole.
    Task task() const;

  private:
    void add_task(const Task& task, std::uint64_t bytes);
    void add_status(const TaskStatusUpdateEvent& update, std::uint64_t bytes);
    void add_artifact(const TaskArtifactUpdateEvent& update, std::uint64_t bytes);
    Task& task_to_update(const std::string& task_id, const std::string& context_id);
    void start_from(Task task);
    void hold(std::uint64_t released, std::uint64_t taken);

    Message sent_;
    std::uint64_t max_bytes_;
    std::optional<Task> task_;
    std::unordered_set<std::string> message_ids_;               // of the task's history
    std::unordered_map<std::string, std::size_t> artifact_at_;  // first artifact of each id
    std::vector<std::uint64_t> artifact_bytes_;                 // what each artifact was counted at
    std::uint64_t status_bytes_ = 0;
    std::uint64_t held_bytes_ = 0;
};

}  // namespace brindlax::a2a
