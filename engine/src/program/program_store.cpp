/*
 * An in-memory catalog holding bundles, versions and policy snapshots keyed by id or hash, and
 * each owner scope's activations in append order, all behind one mutex. Each put uses try_emplace,
 * so the first entry stored under a key stays and later puts with the same key are dropped.
 * Activations are the exception: they are appended without any duplicate check. Lookups return
 * copies, or nullopt or an empty list when nothing is stored.
 */
#include "brindlax/program/program_store.hpp"

namespace brindlax::program {
namespace {

// The found record is copied out while the caller's lock is held, so nothing returned refers into
// the map after the lock is released.
template <class Record, class Map>
std::optional<Record> find_in(const Map& records, std::string_view key) {
    const auto found = records.find(key);
    if (found == records.end()) return std::nullopt;
    return found->second;
}

}  // namespace

void InMemoryProgramStore::put_bundle(const ProgramBundle& bundle) {
    std::lock_guard lock(mutex_);
    // If the id is already stored, this bundle is dropped and the stored one is kept.
    bundles_.try_emplace(bundle.id(), bundle);
}

std::optional<ProgramBundle> InMemoryProgramStore::bundle(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return find_in<ProgramBundle>(bundles_, id);
}

void InMemoryProgramStore::put_version(const ProgramVersion& version) {
    std::lock_guard lock(mutex_);
    versions_.try_emplace(version.id(), version);
}

std::optional<ProgramVersion> InMemoryProgramStore::version(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return find_in<ProgramVersion>(versions_, id);
}

void InMemoryProgramStore::put_policy(const PolicySnapshot& policy) {
    std::lock_guard lock(mutex_);
    policies_.try_emplace(policy.hash(), policy);
}

std::optional<PolicySnapshot> InMemoryProgramStore::policy(std::string_view hash) const {
    std::lock_guard lock(mutex_);
    return find_in<PolicySnapshot>(policies_, hash);
}

void InMemoryProgramStore::append_activation(const ProgramActivation& activation) {
    std::lock_guard lock(mutex_);
    // The scope's list is created on first append, and activations are kept in the order they were
    // appended.
    activations_[activation.owner_scope()].push_back(activation);
}

std::vector<ProgramActivation> InMemoryProgramStore::activations(
    std::string_view owner_scope) const {
    std::lock_guard lock(mutex_);
    // A scope with no appended activations gives an empty list rather than nullopt.
    return find_in<std::vector<ProgramActivation>>(activations_, owner_scope)
        .value_or(std::vector<ProgramActivation>{});
}

}  // namespace brindlax::program
