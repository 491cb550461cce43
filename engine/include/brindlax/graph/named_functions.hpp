#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/fork_safety.hpp"

namespace brindlax::graph {

// Functions kept under names, safe to use from several threads. The registries of node
// types, reducers and conditions are made of these.
template <class Function>
class NamedFunctions {
  public:
    NamedFunctions() = default;
    explicit NamedFunctions(std::map<std::string, Function> functions)
        : functions_(std::move(functions)) {}
    NamedFunctions(const NamedFunctions& other) : functions_(other.copy()) {}
    NamedFunctions& operator=(const NamedFunctions&) = delete;

    // Registers `function` under `name`, replacing an earlier one of that name. The replaced
    // function is destroyed after the lock is released, since it may own a foreign object
    // whose release takes other locks.
    void put(const std::string& name, Function function) {
        std::unique_lock lock(mutex_);
        std::swap(functions_[name], function);
        lock.unlock();
    }

    std::optional<Function> find(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto found = functions_.find(name);
        if (found == functions_.end()) return std::nullopt;
        return found->second;
    }

    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& entry : functions_) names.push_back(entry.first);
        return names;
    }

  private:
    std::map<std::string, Function> copy() const {
        std::lock_guard lock(mutex_);
        return functions_;
    }

    mutable ForkSafeMutex mutex_;
    std::map<std::string, Function> functions_;
};

}  // namespace brindlax::graph
