/*
 * An in-memory store of program transitions, kept per run under the key (owner_scope, run_id) in
 * the order they were appended. One mutex guards every call. history copies a run's list out,
 * latest takes its last entry, and forget drops the whole run.
 */
#include "brindlax/program/transition_store.hpp"

namespace brindlax::program {

void InMemoryProgramTransitionStore::append(const ProgramTransition& transition) {
    std::lock_guard lock(mutex_);
    runs_[{transition.owner_scope, transition.run_id}].push_back(transition);
}

std::vector<ProgramTransition> InMemoryProgramTransitionStore::history(
    std::string_view owner_scope, std::string_view run_id) const {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find({std::string(owner_scope), std::string(run_id)});
    // An unknown run gives an empty list rather than an error.
    return found == runs_.end() ? std::vector<ProgramTransition>{} : found->second;
}

std::optional<ProgramTransition> InMemoryProgramTransitionStore::latest(
    std::string_view owner_scope, std::string_view run_id) const {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find({std::string(owner_scope), std::string(run_id)});
    // Both a missing run and an empty one give nullopt.
    if (found == runs_.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

void InMemoryProgramTransitionStore::forget(std::string_view owner_scope, std::string_view run_id) {
    std::lock_guard lock(mutex_);
    runs_.erase({std::string(owner_scope), std::string(run_id)});
}

}  // namespace brindlax::program
