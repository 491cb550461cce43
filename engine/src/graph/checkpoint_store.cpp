#include "brindlax/graph/checkpoint_store.hpp"

#include <stdexcept>

namespace brindlax::graph {
namespace {

[[noreturn]] void throw_not_implemented(const std::string& operation) {
    const std::string advice =
        "use InMemoryCheckpointStore, SqliteCheckpointStore or PostgresCheckpointStore, or "
        "subclass CheckpointStore and define " +
        operation + "()";
    throw std::logic_error("CheckpointStore::" + operation +
                           " is not implemented by this store: " + advice);
}

}  // namespace

void CheckpointStore::save(const Checkpoint&) { throw_not_implemented("save"); }

std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) {
    throw_not_implemented("load_latest");
}

std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) {
    throw_not_implemented("load_by_id");
}

std::vector<Checkpoint> CheckpointStore::list(const std::string&, std::int32_t) {
    throw_not_implemented("list");
}

void CheckpointStore::delete_thread(const std::string&) { throw_not_implemented("delete_thread"); }

void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {}

std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) {
    return {};
}

void CheckpointStore::clear_writes(const std::string&, const std::string&) {}

bool CheckpointStore::requires_managed_budget(const std::string&) {
    throw std::logic_error(
        "This checkpoint store does not support managed budgets: requires_managed_budget has no "
        "answer here");
}

}  // namespace brindlax::graph
