// One accumulator filled from many engine threads while a host reads it, which Python cannot do:
// its calls hold the GIL.

#include "brindlax/usage_accumulator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using brindlax::UsageAccumulator;

// Expected totals below are products of these two, e.g. 8 workers times 500 reports is 4000
// reports.
constexpr int kWorkers = 8;
constexpr int kReportsPerWorker = 500;

// Builds a Final-stage report with both totals set; the first test expects each one to add input
// plus output to charged, e.g. 1 + 2 = 3.
qarn::Usage final_report(std::uint64_t input, std::uint64_t output) {
    qarn::Usage report;
    report.input_total = qarn::Count{input};
    report.output_total = qarn::Count{output};
    report.stage = qarn::UsageStage::Final;
    return report;
}

TEST(UsageAccumulator, ReportsFromManyThreadsAreEachMergedAndChargedOnce) {
    UsageAccumulator usage;
    std::atomic<bool> done{false};
    // Polls snapshots while the workers write, so each read races with merges and must still see
    // charged never fall.
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done) {
            const auto authority = usage.authority_snapshot();
            EXPECT_GE(authority.charged, last);  // charges only grow
            last = authority.charged;
        }
    });
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&usage] {
            for (int i = 0; i < kReportsPerWorker; ++i) {
                // Each reserve is matched by a release of the same 3, so reserved is expected back
                // at 0 once all workers finish.
                usage.reserve(3);
                usage.add(final_report(1, 2));
                usage.release(3);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Set only after every worker has joined, so the reader's loop covers the whole run of
    // charges.
    done = true;
    reader.join();

    const auto authority = usage.authority_snapshot();
    // 3 per report times 8 workers times 500 reports gives 12000.
    EXPECT_EQ(authority.charged, 3u * kWorkers * kReportsPerWorker);
    EXPECT_EQ(authority.reserved, 0u);
    // ASSERT rather than EXPECT, since the next lines dereference the optional totals.
    ASSERT_TRUE(authority.reports.input_total);
    EXPECT_EQ(authority.reports.input_total->value, 1u * kWorkers * kReportsPerWorker);
    EXPECT_EQ(authority.reports.output_total->value, 2u * kWorkers * kReportsPerWorker);
}

TEST(UsageAccumulator, ReleasingMoreThanIsReservedStopsAtZero) {
    UsageAccumulator usage;
    usage.reserve(5);
    // Releasing 8 against 5 reserved leaves 0 instead of wrapping below zero.
    usage.release(8);
    EXPECT_EQ(usage.authority_snapshot().reserved, 0u);
    EXPECT_EQ(usage.total_tokens_wide(), 0u);
}

}  // namespace

namespace {

// Many threads reserving against one ceiling at once never pass it together.
TEST(UsageAccumulator, ConcurrentReservationsNeverPassTheCeilingTogether) {
    UsageAccumulator usage;
    // 60 + 40 charged leaves 900 of room under the ceiling of 1000 used below.
    usage.add(final_report(60, 40));  // 100 charged
    std::atomic<int> granted{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (usage.try_reserve(7, 1000)) ++granted;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // 900 / 7 gives 128 grants (896 tokens); the 800 attempts exceed that, so the ceiling is what
    // limits them.
    EXPECT_EQ(granted, (1000 - 100) / 7);
    EXPECT_EQ(usage.authority_snapshot().reserved, static_cast<std::uint64_t>(granted) * 7);
    EXPECT_FALSE(
        usage.try_reserve(UINT64_MAX, UINT64_MAX));  // a sum past 64 bits passes any ceiling
}

TEST(UsageAccumulator, ASettledReservationGoesUnlessNobodyReportedWhatTheCallUsed) {
    struct Case {
        qarn::Usage report;
        bool may_have_used_tokens;
        std::uint64_t charged;
        std::uint64_t reserved;
    };
    // Each row gives a settled report, whether the call may have used tokens, and the charged and
    // reserved amounts expected afterwards.
    const Case cases[] = {
        {final_report(30, 5), true, 35, 0},  // charged: the reservation goes
        {qarn::Usage{}, true, 0, 500},       // unknown usage: it stays, standing for it
        {qarn::Usage{}, false, 0, 0},        // never sent: nothing to stand for
    };
    for (const Case& settled : cases) {
        // A fresh accumulator per case keeps one row's charge or reservation out of the next.
        UsageAccumulator usage;
        ASSERT_TRUE(usage.try_reserve(500, 1000));
        usage.settle(500, settled.report, settled.may_have_used_tokens);
        const auto authority = usage.authority_snapshot();
        EXPECT_EQ(authority.charged, settled.charged);
        EXPECT_EQ(authority.reserved, settled.reserved);
    }
}

}  // namespace
