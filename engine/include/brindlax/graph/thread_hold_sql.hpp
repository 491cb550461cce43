#pragma once

// Thread holds (CheckpointStore::hold_thread) as both database stores keep them: one row per held
// thread in brindlax_thread_holds, written once against SqlSession. Plain rows and single
// statements, no session state or session-level lock, so holds work through a pooler in
// transaction mode and from several processes on one SQLite file.
//
// A row names its holder (the run's random id), the holder's process (its pid and start time)
// and the machine where that pid means something (the kernel's boot id and pid namespace), and
// expires at a time of the database's own clock, pushed on by every renewal. Another holder takes
// the thread when the row has expired, or at once when its process is plainly gone from this
// machine (no such pid, a zombie, or a pid reused by a younger process).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/checkpoint_sql.hpp"

namespace brindlax::graph::sql {

inline constexpr std::chrono::milliseconds kDefaultThreadHold{30000};

// The holds of one store: the statements in its database's dialect, made from its expression
// for the current time in milliseconds since the epoch (the database's clock, not the caller's),
// and how long a hold lasts unrenewed. The table's columns: thread_id (primary key), holder,
// machine (text), pid, process_started, expires_at (integers; expires_at in those milliseconds).
class ThreadHolds {
  public:
    // Throws std::invalid_argument for a duration under 100 ms, which renewals could not keep.
    ThreadHolds(std::string_view now_ms, std::chrono::milliseconds duration);

    // Takes the hold, or throws ThreadBusyError while a live holder has it.
    void hold(SqlSession& session, const std::string& thread_id, const std::string& holder) const;
    void renew(SqlSession& session, const std::string& thread_id, const std::string& holder) const;
    void release(SqlSession& session, const std::string& thread_id,
                 const std::string& holder) const;

    // For a thread being deleted, whose hold no later run of it would take over: reads the hold
    // into `hold` with the statements sent next, and once they ran, removes it unless a live run
    // has it (the hold has not lapsed, and its process is not plainly gone).
    void read_for_deletion(SqlSession& session, const std::string& thread_id,
                           std::vector<SqlRow>& hold) const;
    void remove_unless_live(SqlSession& session, const std::string& thread_id,
                            const std::vector<SqlRow>& hold) const;
    // Removes the lapsed holds of threads that have no checkpoint: runs killed on threads deleted
    // since left them.
    void remove_lapsed_of_deleted_threads(SqlSession& session) const;
    // The same statements deferred (SqlSession::defer), to ride on what the session sends next.
    // The take is hold's first attempt: its rows go to `taken` (which must outlive the statement's
    // run), and it took the hold when they are not empty; otherwise hold tells why not.
    void defer_take(SqlSession& session, const std::string& thread_id, const std::string& holder,
                    std::vector<SqlRow>& taken) const;
    void defer_release(SqlSession& session, const std::string& thread_id,
                       const std::string& holder) const;

    std::chrono::milliseconds duration() const { return duration_; }
    // A third of the duration: two renewals may fail or come late before the hold lapses.
    std::chrono::milliseconds renewal_interval() const { return duration_ / 3; }

  private:
    std::string take_;
    std::string renew_;
    std::string remove_;
    std::string remove_lapsed_;
    std::chrono::milliseconds duration_;
};

}  // namespace brindlax::graph::sql
