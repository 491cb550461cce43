#include "task_assembly.hpp"

#include <algorithm>
#include <utility>

namespace brindlax::a2a {

Task task_of_reply(const Message& sent, Message reply) {
    Task task;
    task.id = reply.task_id.value_or(std::string());
    task.context_id = reply.context_id.value_or(sent.context_id.value_or(std::string()));
    task.status.state = TaskState::Completed;
    task.history = {sent, reply};
    task.status.message = std::move(reply);
    return task;
}

void TaskAssembly::add(const StreamEvent& event) {
    switch (event.type) {
        case StreamEvent::Type::Task:
            if (event.task) task_ = *event.task;
            break;
        case StreamEvent::Type::StatusUpdate:
            if (event.status_update) add_status(*event.status_update);
            break;
        case StreamEvent::Type::ArtifactUpdate:
            if (event.artifact_update) add_artifact(*event.artifact_update);
            break;
    }
}

Task TaskAssembly::task() const {
    if (task_) return *task_;
    Task task;
    task.history.push_back(sent_);
    return task;
}

void TaskAssembly::add_status(const TaskStatusUpdateEvent& update) {
    Task& task = task_to_update(update.task_id, update.context_id);
    task.status = update.status;
    if (!update.status.message) return;
    const std::string& id = update.status.message->message_id;
    bool known = std::any_of(task.history.begin(), task.history.end(),
                             [&](const Message& message) { return message.message_id == id; });
    if (!known) task.history.push_back(*update.status.message);
}

void TaskAssembly::add_artifact(const TaskArtifactUpdateEvent& update) {
    Task& task = task_to_update(update.task_id, update.context_id);
    const Artifact& artifact = update.artifact;
    auto same_id = [&](const Artifact& kept) { return kept.artifact_id == artifact.artifact_id; };
    auto kept = std::find_if(task.artifacts.begin(), task.artifacts.end(), same_id);
    if (kept == task.artifacts.end()) {
        task.artifacts.push_back(artifact);
    } else if (update.append) {
        kept->parts.insert(kept->parts.end(), artifact.parts.begin(), artifact.parts.end());
    } else {
        *kept = artifact;
    }
}

Task& TaskAssembly::task_to_update(const std::string& task_id, const std::string& context_id) {
    if (!task_) task_ = task();
    if (task_->id.empty()) task_->id = task_id;
    if (task_->context_id.empty()) task_->context_id = context_id;
    return *task_;
}

}  // namespace brindlax::a2a
