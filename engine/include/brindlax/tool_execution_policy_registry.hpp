#pragma once

// The host's tool execution policies, by exact tool name, with a default for every other name.
// Safe to use from several threads at once: the host may change policies while engines
// resolve them.
//
// A registry also carries the admission state of the resources its policies name (which calls
// run, which wait). Every ToolExecutionController built on one registry therefore enforces one
// set of limits, across all the engines those controllers serve.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brindlax/fork_safety.hpp"
#include "brindlax/tool_execution_policy.hpp"

namespace brindlax {

class ToolExecutionLedger;

class ToolExecutionPolicyRegistry {
  public:
    // No entries; the default policy is ToolExecutionPolicy{} (keyed-exclusive).
    ToolExecutionPolicyRegistry();
    ~ToolExecutionPolicyRegistry();
    ToolExecutionPolicyRegistry(const ToolExecutionPolicyRegistry&) = delete;
    ToolExecutionPolicyRegistry& operator=(const ToolExecutionPolicyRegistry&) = delete;

    // Replaces the policy of `tool_name` whole. Throws std::invalid_argument for an empty name
    // or an invalid policy (ToolExecutionPolicy::validate), leaving the registry unchanged.
    void upsert(std::string tool_name, ToolExecutionPolicy policy);
    // Removes the entry of `tool_name`, if there is one: the name resolves to the default.
    void erase(std::string_view tool_name);
    // Throws std::invalid_argument for an invalid policy, leaving the default unchanged.
    void set_default(ToolExecutionPolicy policy);
    // The entry of exactly `tool_name`, else the default; always a copy.
    ToolExecutionPolicy resolve(std::string_view tool_name) const;

  private:
    friend class ToolExecutionController;

    mutable ForkSafeMutex mutex_;  // guards policies_ and default_
    std::map<std::string, ToolExecutionPolicy, std::less<>> policies_;
    ToolExecutionPolicy default_;
    const std::shared_ptr<ToolExecutionLedger> ledger_;
};

}  // namespace brindlax
