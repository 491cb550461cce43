#include "brindlax/graph/thread_hold_sql.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/checkpoint_storage.hpp"
#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph::sql {
namespace {

constexpr int kTakeAttempts = 3;  // a hold taken over or let go between two statements

// Where a pid names one process: the kernel's boot and the pid namespace. Empty when /proc does
// not tell; then no holder counts as on this machine, and holds lapse by time alone.
std::string read_machine() {
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string boot_id;
    std::getline(boot, boot_id);
    char pid_namespace[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/ns/pid", pid_namespace, sizeof pid_namespace - 1);
    if (boot_id.empty() || length <= 0) return {};
    return boot_id + " " + std::string(pid_namespace, static_cast<std::size_t>(length));
}

const std::string kMachine = read_machine();  // made at load, before any thread runs

struct ProcessStat {
    char state = 0;
    std::int64_t started = 0;  // clock ticks after boot
};

// The state and start time of a process from /proc/<pid>/stat, nothing when it has none.
std::optional<ProcessStat> process_stat(std::int64_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    const auto name_end = text.rfind(')');  // the command name may hold spaces and parentheses
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    ProcessStat stat;
    fields >> stat.state;
    std::string skipped;
    for (int field = 4; field < 22; ++field) fields >> skipped;  // ppid .. priority, nice ..
    fields >> stat.started;
    if (!fields) return std::nullopt;
    return stat;
}

struct Holder {
    std::string id;
    std::string machine;
    std::int64_t pid = 0;
    std::int64_t started = 0;
};

Holder this_process(const std::string& holder) {
    const auto pid = static_cast<std::int64_t>(::getpid());
    const auto stat = process_stat(pid);
    return {holder, kMachine, pid, stat ? stat->started : 0};
}

bool on_this_machine(const Holder& other) { return !kMachine.empty() && other.machine == kMachine; }

// The holders this process took and has not let go. A row of this very process naming any other
// holder outlived its run (a release that failed, a take whose answer was lost): nothing holds it.
class LiveHolders {
  public:
    void add(const std::string& holder) {
        std::lock_guard lock(mutex_);
        holders_.insert(holder);
    }
    void remove(const std::string& holder) {
        std::lock_guard lock(mutex_);
        holders_.erase(holder);
    }
    bool contains(const std::string& holder) {
        std::lock_guard lock(mutex_);
        return holders_.count(holder) != 0;
    }

  private:
    ForkSafeMutex mutex_{LockLevel::Leaf};
    std::set<std::string> holders_;
};

LiveHolders& live_holders = *new LiveHolders;  // made at load; never destroyed

bool of_this_process(const Holder& other) {
    if (!on_this_machine(other) || other.pid != ::getpid()) return false;
    const auto stat = process_stat(other.pid);
    return !stat || other.started == 0 || stat->started == other.started;
}

// Whether the holder's process is plainly gone: on this machine, no process has its pid, or the
// one that has it is a zombie or started at another time (the pid was reused).
bool process_gone(const Holder& other) {
    if (!on_this_machine(other)) return false;
    if (const auto stat = process_stat(other.pid)) {
        return stat->state == 'Z' || stat->state == 'X' ||
               (other.started != 0 && stat->started != other.started);
    }
    return ::kill(static_cast<pid_t>(other.pid), 0) != 0 && errno == ESRCH;
}

// A holder whose process is gone, or one of this process that no run has any more.
bool nothing_holds(const Holder& other) {
    return process_gone(other) || (of_this_process(other) && !live_holders.contains(other.id));
}

std::string where_running(const Holder& other) {
    const std::string pid = std::to_string(other.pid);
    if (!on_this_machine(other)) return "in another process (pid " + pid + " on another machine)";
    if (other.pid == ::getpid()) return "on another engine of this process";
    return "in another process (pid " + pid + ")";
}

Holder holder_of(const SqlRow& row) {
    const auto integer = [&](std::size_t column) {
        return row[column] ? static_cast<std::int64_t>(std::stoll(*row[column])) : std::int64_t{0};
    };
    return {row[0].value_or(""), row[1].value_or(""), integer(2), integer(3)};
}

constexpr std::string_view kSelectHolder = R"sql(
    SELECT holder, machine, pid, process_started FROM brindlax_thread_holds
    WHERE thread_id = $1)sql";

constexpr std::string_view kDeleteHold = R"sql(
    DELETE FROM brindlax_thread_holds WHERE thread_id = $1 AND holder = $2)sql";

// The statement with `text` in place of each `placeholder`.
std::string replaced(std::string statement, std::string_view placeholder, std::string_view text) {
    for (auto at = statement.find(placeholder); at != std::string::npos;
         at = statement.find(placeholder, at + text.size()))
        statement.replace(at, placeholder.size(), text);
    return statement;
}

// NOW stands for the dialect's clock. The row is written when the thread has none, when its hold
// expired, or when its holder is $7, one found gone.
std::string with_clock(std::string statement, std::string_view now_ms) {
    return replaced(std::move(statement), "NOW", now_ms);
}

constexpr std::string_view kTakeHold = R"sql(
    INSERT INTO brindlax_thread_holds (thread_id, holder, machine, pid, process_started,
        expires_at)
    VALUES ($1, $2, $3, $4, $5, NOW + $6)
    ON CONFLICT (thread_id) DO UPDATE SET holder = excluded.holder,
        machine = excluded.machine, pid = excluded.pid,
        process_started = excluded.process_started, expires_at = excluded.expires_at
    WHERE brindlax_thread_holds.expires_at <= NOW OR brindlax_thread_holds.holder = $7
    RETURNING holder)sql";

constexpr std::string_view kRenewHold = R"sql(
    UPDATE brindlax_thread_holds SET expires_at = NOW + $3
    WHERE thread_id = $1 AND holder = $2)sql";

// A deleted thread's hold: removed when it lapsed, or when its holder is $2, one found gone.
constexpr std::string_view kRemoveHold = R"sql(
    DELETE FROM brindlax_thread_holds
    WHERE thread_id = $1 AND (expires_at <= NOW OR holder = $2))sql";

constexpr std::string_view kRemoveLapsedHoldsOfDeletedThreads = R"sql(
    DELETE FROM brindlax_thread_holds WHERE expires_at <= NOW AND NOT EXISTS (
        SELECT 1 FROM brindlax_checkpoints c
        WHERE c.thread_id = brindlax_thread_holds.thread_id))sql";

// $1 and $2 are JSON arrays of thread ids and of their holders (each holder id is unique).
constexpr std::string_view kRenewHolds = R"sql(
    UPDATE brindlax_thread_holds SET expires_at = NOW + $3
    WHERE thread_id IN (TEXTS_OF_1) AND holder IN (TEXTS_OF_2)
    RETURNING holder)sql";

constexpr std::string_view kDeleteHolds = R"sql(
    DELETE FROM brindlax_thread_holds
    WHERE thread_id IN (TEXTS_OF_1) AND holder IN (TEXTS_OF_2))sql";

// TEXTS_OF_n stands for the dialect's query of the texts of the JSON array $n.
std::string with_texts_of(std::string statement, std::string_view texts_of) {
    for (const std::string number : {"1", "2"}) {
        statement = replaced(std::move(statement), "TEXTS_OF_" + number,
                             replaced(std::string(texts_of), "JSON", "$" + number));
    }
    return statement;
}

struct HoldLists {
    std::string thread_ids;
    std::string holders;
};

HoldLists lists_of(const std::vector<HeldThread>& holds) {
    json thread_ids = json::array();
    json holders = json::array();
    for (const HeldThread& hold : holds) {
        thread_ids.push_back(hold.thread_id);
        holders.push_back(hold.holder);
    }
    return {thread_ids.dump(), holders.dump()};
}

}  // namespace

ThreadHolds::ThreadHolds(std::string_view now_ms, std::string_view texts_of,
                         std::chrono::milliseconds duration)
    : take_(with_clock(std::string(kTakeHold), now_ms)),
      renew_(with_clock(std::string(kRenewHold), now_ms)),
      renew_all_(with_texts_of(with_clock(std::string(kRenewHolds), now_ms), texts_of)),
      release_all_(with_texts_of(std::string(kDeleteHolds), texts_of)),
      remove_(with_clock(std::string(kRemoveHold), now_ms)),
      remove_lapsed_(with_clock(std::string(kRemoveLapsedHoldsOfDeletedThreads), now_ms)),
      duration_(duration) {
    if (duration < kShortestThreadHold)
        throw std::invalid_argument("thread_hold_seconds must be at least 1");
}

// The holder counts as live from before its take, so a take whose answer was lost is not
// mistaken for one that outlived its run.
void ThreadHolds::hold(SqlSession& session, const std::string& thread_id,
                       const std::string& holder) const {
    storage::require_storable_text(thread_id, "thread_id");
    storage::require_storable_text(holder, "holder");
    live_holders.add(holder);
    try {
        take(session, thread_id, holder);
    } catch (...) {
        live_holders.remove(holder);
        throw;
    }
}

void ThreadHolds::take(SqlSession& session, const std::string& thread_id,
                       const std::string& holder) const {
    const Holder me = this_process(holder);
    std::optional<std::string> gone_holder;
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        const SqlParam replaced =
            gone_holder ? SqlParam(std::string_view(*gone_holder)) : SqlParam(nullptr);
        if (!session
                 .run(take_, {thread_id, holder, me.machine, me.pid, me.started,
                              std::int64_t{duration_.count()}, replaced})
                 .empty())
            return;
        const auto rows = session.run(kSelectHolder, {thread_id});
        if (rows.empty()) continue;  // let go meanwhile
        const Holder other = holder_of(rows.front());
        if (other.id == holder) return;  // taken by an attempt whose answer was lost
        if (!nothing_holds(other)) throw ThreadBusyError(thread_id, where_running(other));
        gone_holder = other.id;
    }
    throw ThreadBusyError(thread_id, "in another process that took it at the same moment");
}

void ThreadHolds::renew(SqlSession& session, const std::string& thread_id,
                        const std::string& holder) const {
    session.run(renew_, {thread_id, holder, std::int64_t{duration_.count()}});
}

void ThreadHolds::forget(const std::string& holder) { live_holders.remove(holder); }

void ThreadHolds::release(SqlSession& session, const std::string& thread_id,
                          const std::string& holder) const {
    session.run(kDeleteHold, {thread_id, holder});
}

std::vector<std::string> ThreadHolds::renew_all(SqlSession& session,
                                                const std::vector<HeldThread>& holds) const {
    if (holds.empty()) return {};
    const HoldLists lists = lists_of(holds);
    std::set<std::string> renewed;
    for (const SqlRow& row : session.run(
             renew_all_, {lists.thread_ids, lists.holders, std::int64_t{duration_.count()}}))
        renewed.insert(row[0].value_or(""));
    std::vector<std::string> taken_over;
    for (const HeldThread& hold : holds) {
        if (renewed.count(hold.holder) == 0) taken_over.push_back(hold.holder);
    }
    return taken_over;
}

void ThreadHolds::release_all(SqlSession& session, const std::vector<HeldThread>& holds) const {
    if (holds.empty()) return;
    const HoldLists lists = lists_of(holds);
    session.run(release_all_, {lists.thread_ids, lists.holders});
}

void ThreadHolds::read_for_deletion(SqlSession& session, const std::string& thread_id,
                                    std::vector<SqlRow>& hold) const {
    storage::require_storable_text(thread_id, "thread_id");
    session.defer_into(kSelectHolder, {thread_id}, hold);
}

void ThreadHolds::remove_unless_live(SqlSession& session, const std::string& thread_id,
                                     const std::vector<SqlRow>& hold) const {
    if (hold.empty()) return;
    const Holder other = holder_of(hold.front());
    const SqlParam gone =
        nothing_holds(other) ? SqlParam(std::string_view(other.id)) : SqlParam(nullptr);
    session.defer(remove_, {thread_id, gone});
}

void ThreadHolds::remove_lapsed_of_deleted_threads(SqlSession& session) const {
    session.defer(remove_lapsed_, {});
}

void ThreadHolds::defer_take(SqlSession& session, const std::string& thread_id,
                             const std::string& holder, std::vector<SqlRow>& taken) const {
    storage::require_storable_text(thread_id, "thread_id");
    storage::require_storable_text(holder, "holder");
    const Holder me = this_process(holder);
    live_holders.add(holder);  // as hold does; a refused take goes on to hold, which drops it
    session.defer_into(take_,
                       {thread_id, holder, me.machine, me.pid, me.started,
                        std::int64_t{duration_.count()}, nullptr},
                       taken);
}

void ThreadHolds::defer_release(SqlSession& session, const std::string& thread_id,
                                const std::string& holder) const {
    session.defer(kDeleteHold, {thread_id, holder});
}

}  // namespace brindlax::graph::sql
