// How many statements the renewals of a store's holds cost, which Python cannot count: the
// statements go to the database from the engine's own renewal thread.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "brindlax/graph/thread_hold_sql.hpp"

namespace {

using brindlax::graph::HeldThread;
using brindlax::graph::sql::SqlParam;
using brindlax::graph::sql::SqlRow;
using brindlax::graph::sql::SqlSession;
using brindlax::graph::sql::ThreadHolds;

// A database whose renewal finds every hold but those in `taken`; it keeps the statements run.
class CountingSession final : public SqlSession {
  public:
    std::vector<SqlRow> run(std::string_view statement, std::initializer_list<SqlParam>) override {
        statements.emplace_back(statement);
        std::vector<SqlRow> renewed;
        for (const std::string& holder : holders) {
            if (taken.count(holder) == 0) renewed.push_back({holder});
        }
        return renewed;
    }

    std::vector<std::string> statements;
    std::vector<std::string> holders;
    std::set<std::string> taken;
};

TEST(ThreadHolds, RenewingAStoresHoldsIsOneStatementAndTellsTheHoldsTakenOver) {
    const ThreadHolds holds("0", "SELECT value FROM json_each(JSON)", std::chrono::seconds(30));
    CountingSession session;
    std::vector<HeldThread> held;
    for (int run = 0; run < 200; ++run) {
        held.push_back({"thread-" + std::to_string(run), "holder-" + std::to_string(run)});
        session.holders.push_back(held.back().holder);
    }
    session.taken = {"holder-7", "holder-150"};
    EXPECT_EQ(holds.renew_all(session, held), (std::vector<std::string>{"holder-7", "holder-150"}));
    holds.release_all(session, held);
    EXPECT_EQ(session.statements.size(), 2u);
    holds.renew_all(session, {});
    holds.release_all(session, {});
    EXPECT_EQ(session.statements.size(), 2u);  // nothing to renew or let go: no statement
}

}  // namespace
