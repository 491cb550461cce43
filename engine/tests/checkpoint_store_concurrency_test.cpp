// The engine stores under concurrent use from engine threads, which Python cannot produce: its
// calls into a store hold the GIL. Savers and deleters share channel values, so they contend
// on the same deduplicated blobs.
//
// Long arrays share their segments too: values appended to one shared value share its chunks,
// whose stored digests the savers derive at the same time, and create the same new segments.
//
// The PostgreSQL case uses BRINDLAX_TEST_POSTGRES_DSN (set by scripts/test.sh) and is skipped
// without it.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "brindlax/postgres/postgres_checkpoint_store.hpp"
#include "brindlax/sqlite/sqlite_checkpoint_store.hpp"

namespace {

using namespace brindlax::graph;
using brindlax::json;

constexpr int kWorkers = 8;
constexpr int kSavesPerWorker = 30;

std::string run_prefix() {
    std::random_device random;
    return "run-" + std::to_string(random()) + "-" + std::to_string(random());
}

// Opens a store for one worker (a database store may open a connection per worker, like
// separate processes would) and reads a store's blob count and, for a database, how many
// segments of long arrays it holds.
struct StoreKind {
    std::function<std::shared_ptr<CheckpointStore>()> open;
    std::function<std::size_t(CheckpointStore&)> blob_count;
    std::function<long()> segment_count = [] { return 0L; };
};

constexpr const char* kCountSegments = "SELECT COUNT(*) FROM brindlax_segments";

long sqlite_segment_count(const std::string& path) {
    sqlite3* db = nullptr;
    long count = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, kCountSegments, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

long postgres_segment_count(const std::string& dsn) {
    PGconn* connection = PQconnectdb(dsn.c_str());
    PGresult* result = PQexec(connection, kCountSegments);
    const long count =
        PQresultStatus(result) == PGRES_TUPLES_OK ? std::stol(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(connection);
    return count;
}

template <class Store>
std::size_t blob_count_of(CheckpointStore& store) {
    return dynamic_cast<Store&>(store).blob_count();
}

// Runs work(worker) on kWorkers threads at once; returns what each threw (empty: nothing).
std::vector<std::string> run_workers(const std::function<void(int)>& work) {
    std::vector<std::string> failures(kWorkers);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&, worker] {
            try {
                work(worker);
            } catch (const std::exception& error) {
                failures[worker] = error.what();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return failures;
}

class ConcurrentStores : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        const std::string& kind = GetParam();
        if (kind == "memory") {
            auto shared = std::make_shared<InMemoryCheckpointStore>();
            kind_ = {[shared] { return shared; }, blob_count_of<InMemoryCheckpointStore>};
        } else if (kind == "sqlite") {
            path_ = std::filesystem::temp_directory_path() / (run_prefix() + ".db");
            const std::string path = path_.string();
            kind_ = {[path] { return std::make_shared<SqliteCheckpointStore>(path); },
                     blob_count_of<SqliteCheckpointStore>,
                     [path] { return sqlite_segment_count(path); }};
        } else {
            const char* dsn = std::getenv("BRINDLAX_TEST_POSTGRES_DSN");
            if (dsn == nullptr || *dsn == '\0')
                GTEST_SKIP() << "BRINDLAX_TEST_POSTGRES_DSN is not set";
            // Fewer connections than workers: some operations wait for a free one.
            auto shared = std::make_shared<PostgresCheckpointStore>(dsn, 3);
            kind_ = {
                [shared] { return shared; }, blob_count_of<PostgresCheckpointStore>,
                [connection = std::string(dsn)] { return postgres_segment_count(connection); }};
        }
    }

    void TearDown() override {
        if (path_.empty()) return;
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path_.string() + suffix);
    }

    StoreKind kind_;
    std::filesystem::path path_;
};

TEST_P(ConcurrentStores, SavesAndDeletesKeepBlobsCounted) {
    const std::string prefix = run_prefix();
    const std::vector<std::string> shared_values = {prefix + "-a", prefix + "-b", prefix + "-c"};
    auto observer = kind_.open();
    const std::size_t blobs_before = kind_.blob_count(*observer);

    // What each worker left saved: checkpoint id -> its thread and channel values.
    struct Saved {
        std::string thread_id;
        json values;
    };
    std::vector<std::map<std::string, Saved>> kept(kWorkers);
    const auto failures = run_workers([&](int worker) {
        auto store = kind_.open();
        for (int save = 0; save < kSavesPerWorker; ++save) {
            Checkpoint checkpoint;
            checkpoint.id = Checkpoint::generate_id();
            checkpoint.thread_id =
                prefix + "-" + std::to_string(worker) + "-" + std::to_string(save / 10);
            checkpoint.channel_values = json{{"shared", shared_values[save % 3]},
                                             {"also_shared", shared_values[(save + worker) % 3]},
                                             {"own", checkpoint.id}};
            store->save(checkpoint);
            kept[worker][checkpoint.id] = {checkpoint.thread_id,
                                           checkpoint.channel_values.to_json()};
            if (save % 10 == 9 && save / 10 % 2 == 0) {  // every other thread, once complete
                store->delete_thread(checkpoint.thread_id);
                std::erase_if(kept[worker], [&](const auto& entry) {
                    return entry.second.thread_id == checkpoint.thread_id;
                });
            }
        }
    });
    for (const auto& failure : failures) ASSERT_EQ(failure, "");

    std::set<std::string> distinct_values;
    for (const auto& checkpoints : kept) {
        for (const auto& [id, saved] : checkpoints) {
            auto loaded = observer->load_by_id(id);
            ASSERT_TRUE(loaded.has_value()) << id;
            EXPECT_EQ(loaded->channel_values.to_json(), saved.values);
            for (const auto& [channel, value] : saved.values.items())
                distinct_values.insert(value.dump());
        }
    }
    EXPECT_EQ(kind_.blob_count(*observer), blobs_before + distinct_values.size());

    for (int worker = 0; worker < kWorkers; ++worker) {
        for (int part = 0; part < kSavesPerWorker / 10; ++part) {
            observer->delete_thread(prefix + "-" + std::to_string(worker) + "-" +
                                    std::to_string(part));
        }
    }
    EXPECT_EQ(kind_.blob_count(*observer), blobs_before);
}

TEST_P(ConcurrentStores, LongArraysSharingChunksKeepTheirSegmentsCounted) {
    const std::string prefix = run_prefix();
    auto observer = kind_.open();
    const std::size_t blobs_before = kind_.blob_count(*observer);
    const long segments_before = kind_.segment_count();

    // 1,000 elements: 31 full chunks. The workers append the same elements to it, so they make
    // the same new chunks, the first full group (at 1,024) and the same spines, each with a
    // tail of its own.
    json elements = json::array();
    for (int i = 0; i < 1100; ++i) elements.push_back(json{{"n", i}, {"run", prefix}});
    const ChannelValue base(json(elements.begin(), elements.begin() + 1000));

    std::vector<std::map<std::string, json>> kept(kWorkers);  // checkpoint id -> its array
    const auto failures = run_workers([&](int worker) {
        auto store = kind_.open();
        for (int save = 0; save < kSavesPerWorker; ++save) {
            const json common(elements.begin() + 1000, elements.begin() + 1000 + save * 3);
            const json own = json{{"worker", worker}, {"save", save}};
            const ChannelValue value = base.appended(common).appended(own);
            Checkpoint checkpoint;
            checkpoint.id = Checkpoint::generate_id();
            checkpoint.thread_id = prefix + "-" + std::to_string(worker);
            checkpoint.channel_values =
                CheckpointValues(CheckpointValues::Channels{{"messages", value}});
            store->save(checkpoint);
            kept[worker][checkpoint.id] = value.to_json();
        }
    });
    for (const auto& failure : failures) ASSERT_EQ(failure, "");

    for (const auto& checkpoints : kept) {
        for (const auto& [id, messages] : checkpoints) {
            auto loaded = observer->load_by_id(id);
            ASSERT_TRUE(loaded.has_value()) << id;
            EXPECT_EQ(loaded->channel_values.to_json(), (json{{"messages", messages}}));
        }
    }
    EXPECT_EQ(kind_.blob_count(*observer), blobs_before + kWorkers * kSavesPerWorker);

    const auto delete_failures = run_workers(
        [&](int worker) { kind_.open()->delete_thread(prefix + "-" + std::to_string(worker)); });
    for (const auto& failure : delete_failures) ASSERT_EQ(failure, "");
    EXPECT_EQ(kind_.blob_count(*observer), blobs_before);
    EXPECT_EQ(kind_.segment_count(), segments_before);
}

INSTANTIATE_TEST_SUITE_P(EngineStores, ConcurrentStores,
                         testing::Values("memory", "sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
