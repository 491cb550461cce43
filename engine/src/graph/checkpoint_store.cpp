/*
 * Gives checkpoint stores default behaviour and builds composed operations out of a few virtual
 * primitives. save, load_latest, load_by_id, list and delete_thread throw logic_error until a
 * subclass defines them. Pending writes and thread holds default to doing nothing, and the hold
 * renewal interval defaults to zero. Composed operations such as hold_thread_and_load_latest take
 * a hold first and release it if a later step throws, so a failed call does not leave the thread
 * held. The error types build their messages from the thread id and from the checkpoint id that
 * was expected.
 */
#include "brindlax/graph/checkpoint_store.hpp"

#include <limits>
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

std::string conflict_text(const std::string& thread_id, const std::string& expected_latest_id) {
    // An empty expected id means the run read the thread when it had no checkpoint yet.
    const std::string when_read =
        expected_latest_id.empty() ? "when it had no checkpoint"
                                   : "when its latest checkpoint was '" + expected_latest_id + "'";
    return "Checkpoint conflict on thread '" + thread_id +
           "': another run or process saved a checkpoint of it after this one read it (" +
           when_read +
           "), so this save was refused and nothing of it was kept; run again on the thread's "
           "current state";
}

std::string busy_text(const std::string& thread_id, const std::string& where) {
    return "Thread '" + thread_id + "' is already running " + where +
           "; runs of one thread must not overlap, and this one was refused before it wrote, "
           "sent or ran anything";
}

}  // namespace

ThreadBusyError::ThreadBusyError(const std::string& thread_id, const std::string& where)
    : std::runtime_error(busy_text(thread_id, where)) {}

CheckpointConflictError::CheckpointConflictError(const std::string& thread_id,
                                                 const std::string& expected_latest_id)
    : std::runtime_error(conflict_text(thread_id, expected_latest_id)) {}

CheckpointConflictError::CheckpointConflictError(const std::string& message)
    : std::runtime_error(message) {}

ThreadHoldLostError::ThreadHoldLostError(const std::string& thread_id)
    : CheckpointConflictError("Thread '" + thread_id +
                              "' was taken over by another run or process after this run's hold "
                              "on it lapsed (its store did not answer in time): the run stopped "
                              "before its next node, tool or model call, and saves nothing more") {}

void require_latest(const std::string& latest_id, const Checkpoint& checkpoint,
                    const std::string& expected_latest_id) {
    // Passes if the latest id is the one the caller read, or is this checkpoint's own id. With
    // expected "a" and checkpoint id "b", a latest of "a" or "b" passes and "c" throws.
    if (latest_id != expected_latest_id && latest_id != checkpoint.id)
        throw CheckpointConflictError(checkpoint.thread_id, expected_latest_id);
}

void CheckpointStore::save(const Checkpoint&) { throw_not_implemented("save"); }

// The default ignores the expected id and saves without any conflict check.
void CheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string&) {
    save(checkpoint);
}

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

// The history is read in pages, each four times the last (up to the longest list() takes): a
// request a few turns back costs a short read, one the thread does not hold about one read of
// the whole history.
std::optional<Checkpoint> CheckpointStore::load_latest_of_request(const std::string& thread_id,
                                                                  const std::string& request_id) {
    constexpr std::int32_t kLongestPage = std::numeric_limits<std::int32_t>::max();
    std::size_t looked_at = 0;
    // Pages run 32, 128, 512 and so on up to 134217728 and 536870912; the next step would overflow
    // int32, so the page jumps to the maximum instead. Entries below looked_at were checked on the
    // previous page, so list must return a thread's history in the same order each time. The first
    // entry in that order that belongs to the request is returned.
    for (std::int32_t page = 32;; page = page > kLongestPage / 4 ? kLongestPage : page * 4) {
        std::vector<Checkpoint> history = list(thread_id, page);
        for (std::size_t i = looked_at; i < history.size(); ++i) {
            if (belongs_to_request(history[i], request_id)) return std::move(history[i]);
        }
        // A page shorter than asked for means the whole history was read, and the maximum page is
        // the last one that can be tried.
        if (history.size() < static_cast<std::size_t>(page) || page == kLongestPage)
            return std::nullopt;
        looked_at = history.size();
    }
}

void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {}

std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) {
    return {};
}

void CheckpointStore::clear_writes(const std::string&, const std::string&) {}

void CheckpointStore::hold_thread(const std::string&, const std::string&) {}

void CheckpointStore::renew_thread_hold(const std::string&, const std::string&) {}

void CheckpointStore::release_thread(const std::string&, const std::string&) {}

std::chrono::milliseconds CheckpointStore::thread_hold_renewal_interval() {
    return std::chrono::milliseconds::zero();
}

std::optional<Checkpoint> CheckpointStore::hold_thread_and_load_latest(const std::string& thread_id,
                                                                       const std::string& holder) {
    // The hold is taken before the load. If the load throws, the hold is released before the
    // exception goes on.
    hold_thread(thread_id, holder);
    try {
        return load_latest(thread_id);
    } catch (...) {
        release_after_failure(thread_id, holder);
        throw;
    }
}

RequestLookup CheckpointStore::hold_thread_and_find_request(const std::string& thread_id,
                                                            const std::string& holder,
                                                            const std::string& request_id) {
    RequestLookup found;
    found.latest = hold_thread_and_load_latest(thread_id, holder);
    // A thread without checkpoints holds no request.
    if (!found.latest || belongs_to_request(*found.latest, request_id)) return found;
    try {
        found.earlier = load_latest_of_request(thread_id, request_id);
    } catch (...) {
        release_after_failure(thread_id, holder);
        throw;
    }
    return found;
}

// A release that fails too leaves the hold to lapse: the first failure is the one to report.
void CheckpointStore::release_after_failure(const std::string& thread_id,
                                            const std::string& holder) noexcept {
    // Any error from the release is swallowed so that the caller rethrows the original failure.
    try {
        release_thread(thread_id, holder);
    } catch (...) {
    }
}

void CheckpointStore::save_and_release_thread(const Checkpoint& checkpoint,
                                              const std::string* expected_latest_id,
                                              const std::string& holder) {
    // A null expected id means an unconditional save. If either save throws, release_thread is not
    // reached and the hold stays until it lapses.
    if (expected_latest_id != nullptr) {
        save_if_latest(checkpoint, *expected_latest_id);
    } else {
        save(checkpoint);
    }
    release_thread(checkpoint.thread_id, holder);
}

std::vector<std::string> CheckpointStore::keep_thread_holds(
    const std::vector<HeldThread>& renewed, const std::vector<HeldThread>& released) {
    // Renews all holds before releasing any. An exception stops the loop, and later holds are left
    // untouched.
    for (const HeldThread& hold : renewed) renew_thread_hold(hold.thread_id, hold.holder);
    for (const HeldThread& hold : released) release_thread(hold.thread_id, hold.holder);
    return {};
}

bool CheckpointStore::requires_managed_budget(const std::string&) {
    throw std::logic_error(
        "This checkpoint store does not support managed budgets: requires_managed_budget has no "
        "answer here");
}

}  // namespace brindlax::graph
