#pragma once

// The boundary every graph tool invocation passes: it resolves the tool's policy in the
// controller's registry and lets the call run only when that policy admits it.
//
// Waiting never holds a thread: admission is an awaitable that resumes on the awaiting
// coroutine's executor once the call's turn has come. The limits are kept by the registry
// (tool_execution_policy_registry.hpp), so controllers built on one registry share them.
//
//     auto result = co_await controller->execute(call, [&]() -> asio::awaitable<std::string> {
//         co_return tool.execute(arguments);
//     }, run_context.cancel_token->stop_token());

#include <any>
#include <asio/awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "brindlax/chat.hpp"
#include "brindlax/tool_execution_policy_registry.hpp"

namespace brindlax {

class ToolExecutionLedger;
struct ToolExecutionEntry;

struct ToolExecutionControllerConfig {
    // Empty: the controller makes a registry of its own.
    std::shared_ptr<ToolExecutionPolicyRegistry> policies;
};

// The call's policy turned it away: too many calls already wait for its resource, or an
// ExternalLimited tool is at its limit. The call did not run.
class ToolCallRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The call's stop token was triggered before it was admitted. The call did not run.
class ToolCallCancelled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One admitted call's place under its policy. While it lives, the call counts against its
// resource's limits; ending it lets the next waiting call in.
class ToolAdmission {
  public:
    ToolAdmission(ToolAdmission&& other) noexcept = default;
    ToolAdmission& operator=(ToolAdmission&& other) noexcept;
    ~ToolAdmission();

    // SingleFlight: the result of the identical call that this one joined, which stands for
    // this call's result; the call must not run again. Null for a call that runs itself.
    const std::any* shared_result() const noexcept;
    // SingleFlight: identical calls wait for this one. Hand them its result with
    // share_result(); without it, they take turns of their own once this admission ends (so a
    // failure is never shared).
    bool leads_flight() const noexcept;
    void share_result(std::any result);

  private:
    friend class ToolExecutionController;
    ToolAdmission(std::shared_ptr<ToolExecutionLedger> ledger,
                  std::shared_ptr<ToolExecutionEntry> entry);
    void leave() noexcept;

    std::shared_ptr<ToolExecutionLedger> ledger_;
    std::shared_ptr<ToolExecutionEntry> entry_;
};

class ToolExecutionController {
  public:
    explicit ToolExecutionController(ToolExecutionControllerConfig config = {});

    // The controller of engines that have none installed: a registry of default policies, so
    // every tool is keyed-exclusive across the whole process.
    static std::shared_ptr<ToolExecutionController> process_default();

    std::shared_ptr<ToolExecutionPolicyRegistry> policies() const { return policies_; }

    // Waits until the policy of `call.name` admits the call: a running turn, or (SingleFlight)
    // the shared result of an identical call. Throws ToolCallRefused or ToolCallCancelled.
    // The controller must outlive the awaitable.
    asio::awaitable<ToolAdmission> admit(ToolCall call, std::stop_token stop = {}) const;

    // Admits the call, then awaits `invoke()` (an asio::awaitable<Result>) and returns its
    // result, or the shared result of an identical SingleFlight call without invoking.
    template <class Invoke>
    std::invoke_result_t<Invoke&> execute(ToolCall call, Invoke invoke,
                                          std::stop_token stop = {}) const;

  private:
    const std::shared_ptr<ToolExecutionPolicyRegistry> policies_;
};

template <class Invoke>
std::invoke_result_t<Invoke&> ToolExecutionController::execute(ToolCall call, Invoke invoke,
                                                               std::stop_token stop) const {
    using Result = typename std::invoke_result_t<Invoke&>::value_type;
    ToolAdmission admission = co_await admit(std::move(call), std::move(stop));
    if (const std::any* shared = admission.shared_result()) {
        co_return std::any_cast<Result>(*shared);
    }
    Result result = co_await invoke();
    if (admission.leads_flight()) admission.share_result(result);
    co_return result;
}

}  // namespace brindlax
