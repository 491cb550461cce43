/*
 * Keeps a validated policy per tool name plus a default, under a mutex, and owns a shared ledger
 * created with the registry. Lookups fall back to the default for unknown names.
 */
#include "brindlax/tool_execution_policy_registry.hpp"

#include <stdexcept>
#include <utility>

#include "tool_execution_ledger.hpp"

namespace brindlax {

ToolExecutionPolicyRegistry::ToolExecutionPolicyRegistry()
    : ledger_(std::make_shared<ToolExecutionLedger>()) {}

ToolExecutionPolicyRegistry::~ToolExecutionPolicyRegistry() = default;

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
    if (tool_name.empty()) {
        throw std::invalid_argument("A tool execution policy needs a tool name");
    }
    // Validation happens before the lock, so an invalid policy throws and the stored policies stay
    // unchanged.
    policy.validate();
    std::lock_guard lock(mutex_);
    policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
    std::lock_guard lock(mutex_);
    // Erasing a name that has no policy does nothing.
    if (auto entry = policies_.find(tool_name); entry != policies_.end()) policies_.erase(entry);
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
    policy.validate();
    std::lock_guard lock(mutex_);
    default_ = std::move(policy);
}

ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
    std::lock_guard lock(mutex_);
    auto entry = policies_.find(tool_name);
    // A copy is returned, so later changes do not alter a policy already resolved.
    return entry != policies_.end() ? entry->second : default_;
}

}  // namespace brindlax
