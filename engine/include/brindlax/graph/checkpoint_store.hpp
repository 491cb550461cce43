#pragma once

// Where checkpoints persist. The engine saves a checkpoint after each super-step and loads the
// latest one of a thread to resume it; pending writes carry the finished tasks of a step that
// has not been checkpointed yet.
//
// The stores of this library: InMemoryCheckpointStore (checkpoint_memory_store.hpp),
// SqliteCheckpointStore (brindlax/sqlite) and PostgresCheckpointStore (brindlax/postgres).
// Each is safe to call from several threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/graph/checkpoint.hpp"

namespace brindlax::graph {

// A conditional save refused: the thread's latest checkpoint is no longer the one its writer
// last saw, since another run, state update or process saved a checkpoint of the thread
// meanwhile. Nothing of the refused save was kept.
class CheckpointConflictError : public std::runtime_error {
  public:
    CheckpointConflictError(const std::string& thread_id, const std::string& expected_latest_id);

  protected:
    explicit CheckpointConflictError(const std::string& message);
};

// The check of CheckpointStore::save_if_latest, for a store that has read `latest_id`, the id of
// the thread's latest checkpoint (empty: it has none): throws CheckpointConflictError unless it
// is `expected_latest_id` or the checkpoint's own id.
void require_latest(const std::string& latest_id, const Checkpoint& checkpoint,
                    const std::string& expected_latest_id);

// A run (or state update, or fork) refused at its start because another run holds its thread:
// on this engine, or, through the checkpoint store, on another engine or in another process.
// The refused call wrote, sent and ran nothing.
class ThreadBusyError : public std::runtime_error {
  public:
    // `where` says where the thread runs: "on this engine", "in another process (pid 12)".
    ThreadBusyError(const std::string& thread_id, const std::string& where);
};

// A run stopped because its hold on its thread lapsed (its store did not answer its renewals
// in time) and another holder took the thread: it started no node, tool or model call after a
// renewal found the hold taken, and saves nothing more.
class ThreadHoldLostError : public CheckpointConflictError {
  public:
    explicit ThreadHoldLostError(const std::string& thread_id);
};

// A store call that failed because the store cannot be reached now, not because anything is
// wrong with the call: its database refused the connection, dropped it and could not be reached
// again, did not answer within a bounded wait, or stayed locked by another connection past the
// store's wait. Made again once the store answers, the call may succeed. A store's other failures
// are plain std::runtime_error.
class StoreUnavailableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One hold of a thread (CheckpointStore::hold_thread): the thread and the run's holder id.
struct HeldThread {
    std::string thread_id;
    std::string holder;
};

// What a run that names its request reads of its thread with its hold
// (CheckpointStore::hold_thread_and_find_request).
struct RequestLookup {
    std::optional<Checkpoint> latest;  // the thread's latest checkpoint
    // The newest checkpoint of the request's turn when that is not `latest` (a later turn
    // followed it); read only then.
    std::optional<Checkpoint> earlier;
};

// The base class can be constructed on its own, but stores nothing: its checkpoint operations
// throw std::logic_error, and it drops pending writes.
class CheckpointStore {
  public:
    virtual ~CheckpointStore() = default;

    // Keeps the checkpoint under its id. Saving an id again replaces that checkpoint and keeps
    // its place in its thread's history.
    virtual void save(const Checkpoint& checkpoint);
    // Saves the checkpoint as save() does, on condition that its thread's latest checkpoint is
    // `expected_latest_id` (empty: the thread has none) or the checkpoint itself; otherwise keeps
    // nothing of it and throws CheckpointConflictError. The check and the save are one step for
    // every other writer of the store, in this process or another. Finding the checkpoint itself
    // as the latest means an earlier attempt of this very save was kept (ids are unique), e.g. one
    // whose answer a broken connection lost: repeating the save then succeeds. The engine saves
    // a run's checkpoints this way (docs/checkpoints.md). The base class cannot check: it calls
    // save().
    virtual void save_if_latest(const Checkpoint& checkpoint,
                                const std::string& expected_latest_id);
    // The thread's most recently saved checkpoint, or nothing for an unknown thread.
    virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
    virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
    // The thread's checkpoints, newest first, at most `limit` of them.
    virtual std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit);
    // Forgets the thread: its checkpoints and their pending writes.
    virtual void delete_thread(const std::string& thread_id);

    // The thread's newest checkpoint that belongs to request `request_id` (not empty): whose
    // metadata names it under kTurnRequestKey or kResumeRequestKey (checkpoint.hpp); nothing when
    // none does. The database stores find it through an index, the in-memory store through a map,
    // so the lookup does not grow with the thread's history. The base class reads the history
    // through list(), newest first, until it finds one.
    virtual std::optional<Checkpoint> load_latest_of_request(const std::string& thread_id,
                                                             const std::string& request_id);

    // Keeps one task's writes against the checkpoint they follow; a second write of the same
    // task replaces the first.
    virtual void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                            const PendingWrite& write);
    // The writes put against the checkpoint, in the order their tasks were first put.
    virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                                 const std::string& checkpoint_id);
    virtual void clear_writes(const std::string& thread_id, const std::string& checkpoint_id);

    // Holds the thread for one run until release_thread, `holder` being the run's own random
    // id; throws ThreadBusyError while another holder has it. The engine takes the hold before
    // its run reads or writes anything of the thread. A hold lapses when its holder stops
    // renewing it (the database stores: after their hold time; or at once, when the holding
    // process is plainly gone from this machine), so a crashed run does not keep its thread.
    // The base class holds nothing: no guarantee beyond one engine.
    virtual void hold_thread(const std::string& thread_id, const std::string& holder);
    // Keeps the hold from lapsing. A hold another holder took over meanwhile stays theirs.
    virtual void renew_thread_hold(const std::string& thread_id, const std::string& holder);
    // Lets the thread go, if `holder` still holds it.
    virtual void release_thread(const std::string& thread_id, const std::string& holder);
    // How often the engine renews the hold of a live run; zero: holds never lapse, the engine
    // does not renew them (the base class, the in-memory store).
    virtual std::chrono::milliseconds thread_hold_renewal_interval();
    // Renews `renewed` and lets go of `released` (holds whose release failed before), and
    // returns the holders of `renewed` that no longer hold their thread: another holder took it
    // over. The engine calls it for all the live holds of the store at once, from a thread of
    // the store's own. The database stores renew in one statement and give up waiting well
    // within their hold time; throws when the store does not answer. The base class calls
    // renew_thread_hold and release_thread for each, and finds no hold taken over.
    virtual std::vector<std::string> keep_thread_holds(const std::vector<HeldThread>& renewed,
                                                       const std::vector<HeldThread>& released);

    // A run's first and last store calls with the hold riding on them, so that holding the
    // thread costs the run no write and no round trip of its own. The base class makes them of
    // the calls above; the database stores send each as one.
    //
    // Takes the hold as hold_thread does, then reads as load_latest does; when the read fails,
    // lets the hold go again.
    virtual std::optional<Checkpoint> hold_thread_and_load_latest(const std::string& thread_id,
                                                                  const std::string& holder);
    // Takes the hold and reads as hold_thread_and_load_latest does, and, when the latest
    // checkpoint does not belong to request `request_id` (not empty), looks for the request as
    // load_latest_of_request does; when a read fails, lets the hold go again. The database
    // stores make the lookup in the read's transaction (on PostgreSQL, its round trip).
    virtual RequestLookup hold_thread_and_find_request(const std::string& thread_id,
                                                       const std::string& holder,
                                                       const std::string& request_id);
    // Saves as save_if_latest does (as save does when `expected_latest_id` is null), then lets
    // the thread go as release_thread does. A save that fails keeps the hold.
    virtual void save_and_release_thread(const Checkpoint& checkpoint,
                                         const std::string* expected_latest_id,
                                         const std::string& holder);

    // Whether the thread carries persisted managed-budget obligations. No store of this
    // library keeps managed budgets, so the base answer is a std::logic_error.
    virtual bool requires_managed_budget(const std::string& thread_id);

  protected:
    // release_thread after a failure of the caller's own, whose exception goes on: a failed
    // release leaves the hold to lapse.
    void release_after_failure(const std::string& thread_id, const std::string& holder) noexcept;
};

}  // namespace brindlax::graph
