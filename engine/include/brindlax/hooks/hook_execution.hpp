#pragma once

// One hook firing as its target sees it: the invocation, the attempts made to carry it out and
// the receipt each attempt ends with, and the executor that the host gives the runner to make
// attempts with.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/hooks/runtime_event.hpp"
#include "brindlax/json.hpp"
#include "brindlax/tool.hpp"

namespace brindlax {

// One firing of one definition for one event. Every attempt at it carries the same
// invocation_id, which is the idempotency key a target can recognise repeats by.
struct HookInvocation {
    std::string invocation_id;  // "<definition id>#<firing number of the runtime>"
    std::string definition_id;
    std::string target_id;
    HookPhase phase = HookPhase::MessageAdmitted;
    HookDelivery delivery = HookDelivery::BlockingMandatory;
    HookFailureMode failure_mode = HookFailureMode::FailClosed;
    HookIdempotency idempotency = HookIdempotency::Idempotent;
    std::string host_mapper_id;  // the mapper asked for, for a HostMapper input
    // What the definition's input mapper built; it shares the event's data where the mapper
    // picks a part of it.
    std::shared_ptr<const json> input;
};

enum class HookExecutionStatus : std::uint8_t {
    Unknown = 0,
    Pending = 1,  // journaled, no attempt started yet
    Running = 2,  // an attempt has started and not ended
    Succeeded = 3,
    Failed = 4,
    TimedOut = 5,  // the attempt took longer than the runtime's time limit
};

std::string_view hook_execution_status_name(HookExecutionStatus status);

struct HookExecutionReceiptData {
    std::string invocation_id;
    std::uint32_t attempt = 0;  // 1 for the first attempt
    HookExecutionStatus status = HookExecutionStatus::Unknown;
    std::string idempotency_key;  // the invocation id, as the target was given it
    bool target_called = false;   // the attempt reached the target
    bool confirmed = false;       // the target confirmed the work: exactly when Succeeded
    std::string summary;
    std::string error;  // empty exactly when Succeeded
};

// How one attempt ended.
class HookExecutionReceipt {
  public:
    // Throws std::invalid_argument unless the ids are set, the attempt counts from 1, the status
    // is an ended one (Succeeded, Failed, TimedOut) and `confirmed` and `error` agree with it.
    static HookExecutionReceipt create(HookExecutionReceiptData data);

    const HookExecutionReceiptData& data() const noexcept { return data_; }

  private:
    explicit HookExecutionReceipt(HookExecutionReceiptData data) : data_(std::move(data)) {}

    HookExecutionReceiptData data_;
};

struct HookExecutionAttempt {
    HookExecutionReceipt receipt;
};

// Makes one attempt at an invocation: calls the target and reports how that ended. The runner
// keeps the invocation, the event and the executor alive until the awaitable has finished. An
// exception thrown instead of a receipt counts as a failed attempt.
using HookExecutor = std::function<asio::awaitable<HookExecutionAttempt>(
    const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt,
    ToolExecutionContext context)>;

}  // namespace brindlax
