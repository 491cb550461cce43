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
// machine (no such pid, a zombie, or a pid reused by a younger process), or when it is this very
// process and the holder is none of the holds it took and has not let go (one whose release
// failed: its run has ended).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/checkpoint_sql.hpp"
#include "brindlax/graph/checkpoint_store.hpp"

namespace brindlax::graph::sql {

inline constexpr std::chrono::milliseconds kDefaultThreadHold{30000};
// The shortest hold renewals keep however many runs there are: six hundred runs starting at
// once on one SQLite file take its write lock one after another for longer than a third of a
// shorter hold, and renewals that wait their turn come too late.
inline constexpr std::chrono::milliseconds kShortestThreadHold{1000};

// The holds of one store: the statements in its database's dialect, made from its expression
// for the current time in milliseconds since the epoch (the database's clock, not the caller's)
// and its query of the texts of a JSON array of texts (`texts_of`, the array written JSON), and
// how long a hold lasts unrenewed. The table's columns: thread_id (primary key), holder,
// machine (text), pid, process_started, expires_at (integers; expires_at in those milliseconds).
class ThreadHolds {
  public:
    // Throws std::invalid_argument for a duration under kShortestThreadHold.
    ThreadHolds(std::string_view now_ms, std::string_view texts_of,
                std::chrono::milliseconds duration);

    // Takes the hold, or throws ThreadBusyError while a live holder has it.
    void hold(SqlSession& session, const std::string& thread_id, const std::string& holder) const;
    void renew(SqlSession& session, const std::string& thread_id, const std::string& holder) const;
    // Counts the holder as gone from this process: called before its release, which may fail
    // before its statement runs (the server is down) and leave the row behind.
    static void forget(const std::string& holder);
    void release(SqlSession& session, const std::string& thread_id,
                 const std::string& holder) const;
    // Renews the holds in one statement; returns the holders among them that no longer hold
    // their thread.
    std::vector<std::string> renew_all(SqlSession& session,
                                       const std::vector<HeldThread>& holds) const;
    void release_all(SqlSession& session, const std::vector<HeldThread>& holds) const;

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
    // How long a renewal waits for the database before it gives up: half an interval, so one
    // that gives up leaves the next its whole turn.
    std::chrono::milliseconds renewal_wait() const { return renewal_interval() / 2; }

  private:
    void take(SqlSession& session, const std::string& thread_id, const std::string& holder) const;

    std::string take_;
    std::string renew_;
    std::string renew_all_;
    std::string release_all_;
    std::string remove_;
    std::string remove_lapsed_;
    std::chrono::milliseconds duration_;
};

}  // namespace brindlax::graph::sql
