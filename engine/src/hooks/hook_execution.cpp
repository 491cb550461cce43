/*
 * Names hook execution statuses and builds a HookExecutionReceipt only from data that passes
 * create()'s consistency checks. Any receipt made this way reports one ended attempt, and its
 * confirmation and error agree with its status.
 */
#include "brindlax/hooks/hook_execution.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "hook_names.hpp"

namespace brindlax {
namespace {

// Indexed by the numeric value of HookExecutionStatus, so this order must follow the
// enumeration's; a value past the end gets an empty name.
constexpr std::array<std::string_view, 6> kStatusNames = {"Unknown",   "Pending", "Running",
                                                          "Succeeded", "Failed",  "TimedOut"};

bool ended(HookExecutionStatus status) {
    return status == HookExecutionStatus::Succeeded || status == HookExecutionStatus::Failed ||
           status == HookExecutionStatus::TimedOut;
}

}  // namespace

std::string_view hook_execution_status_name(HookExecutionStatus status) {
    const auto index = static_cast<std::size_t>(status);
    return index < kStatusNames.size() ? kStatusNames[index] : std::string_view{};
}

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
    const auto refuse = [&data](const std::string& problem) {
        return std::invalid_argument("Hook execution receipt of " +
                                     hook_names::quoted_text(data.invocation_id) + " " + problem);
    };
    // Checked apart from the other rules because refuse() quotes the invocation id in its message.
    if (data.invocation_id.empty())
        throw std::invalid_argument("Hook execution receipt needs an invocation_id");
    if (data.idempotency_key.empty()) throw refuse("needs an idempotency_key");
    if (data.attempt == 0) throw refuse("counts attempts from 1");
    if (!ended(data.status)) throw refuse("must report an ended attempt");
    const bool succeeded = data.status == HookExecutionStatus::Succeeded;
    // For example, a Failed receipt marked confirmed is refused, and so is a Succeeded one with a
    // non-empty error; every non-success status needs a non-empty error.
    if (data.confirmed != succeeded) throw refuse("is confirmed exactly when it succeeded");
    if (data.error.empty() != succeeded) throw refuse("carries an error exactly when it failed");
    return HookExecutionReceipt(std::move(data));
}

}  // namespace brindlax
