#pragma once

// The exceptions the graph engine throws or expects from nodes. CancelledException, which
// providers throw too, lives beside the cancel token.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/cancel_token.hpp"
#include "brindlax/json.hpp"
#include "brindlax/provider_outcome_error.hpp"

namespace brindlax::graph {

// Thrown by a node to pause the run until a human answers. The run ends interrupted with a
// checkpoint; resuming runs the node again with the answer in RunContext::resume_value.
class NodeInterrupt : public std::runtime_error {
  public:
    explicit NodeInterrupt(std::string reason, json value = nullptr)
        : std::runtime_error(reason), reason_(std::move(reason)), value_(std::move(value)) {}

    const std::string& reason() const noexcept { return reason_; }
    // What the node asks or shows the human; any JSON value.
    const json& value() const noexcept { return value_; }

    // Whether resuming adds the human's answer to the "messages" channel as a user turn (by
    // default it does). The tool gate's interrupts keep it out: the answer is the gate's, and a
    // user turn between the model's tool calls and their results would break the conversation.
    bool answer_joins_messages() const noexcept { return answer_joins_messages_; }
    NodeInterrupt& keep_answer_out_of_messages() noexcept {
        answer_joins_messages_ = false;
        return *this;
    }

    // Where the subgraph runs that asked stood: their thread under the parent's -> the checkpoint
    // id they stopped at (an object; null when the node runs no subgraph). The parent's interrupt
    // record keeps it, so that resuming that very checkpoint resumes them from exactly there.
    const json& subgraph_checkpoints() const noexcept { return subgraph_checkpoints_; }
    NodeInterrupt& stopped_at(const std::string& subgraph_thread,
                              const std::string& checkpoint_id) {
        subgraph_checkpoints_[subgraph_thread] = checkpoint_id;
        return *this;
    }

  private:
    std::string reason_;
    json value_;
    bool answer_joins_messages_ = true;
    json subgraph_checkpoints_;
};

// A node failed for good: every attempt its retry policy allowed has failed. The cause is the
// exception of the last attempt.
class NodeExecutionError : public std::runtime_error {
  public:
    NodeExecutionError(std::string node_name, std::int32_t attempts, std::exception_ptr cause);

    const std::string& node_name() const noexcept { return node_name_; }
    std::int32_t attempts() const noexcept { return attempts_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

  private:
    std::string node_name_;
    std::int32_t attempts_;
    std::exception_ptr cause_;
};

// A built-in node refused a provider call that could pass the run's model-token budget; nothing
// was sent. The outcome is the refusal as a failure (kind ResourceLimit, not sent). No retry of
// the node can mend it, so the engine tries it once.
class TokenBudgetExceeded : public ProviderOutcomeError {
  public:
    using ProviderOutcomeError::ProviderOutcomeError;
};

// A new turn refused before it wrote anything: the thread's conversation holds a model turn whose
// tool calls no result answers, which every provider would refuse. Thrown as it stands when
// resuming the thread cannot answer them (later messages follow their turn, or no tool step is
// pending): the thread's messages need mending.
class UnansweredToolCallsError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The refusal above where the thread ends with the calls' turn and its pending tool step answers
// them: resuming the thread with no value (or with its tool gate's answer) finishes that step.
class ToolStepPendingError : public UnansweredToolCallsError {
  public:
    using UnansweredToolCallsError::UnansweredToolCallsError;
};

}  // namespace brindlax::graph
