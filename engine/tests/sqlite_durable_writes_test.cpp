// How often the work of a run makes a SQLite checkpoint store flush to the disk, and write. Only
// its saves are durable writes: the thread's hold matters only while its holder lives, so taking
// and letting it go costs no flush of its own, and letting it go rides on the last save. Python
// cannot see a flush or a write: a VFS over SQLite's default one counts them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "brindlax/sqlite/sqlite_checkpoint_store.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

// The default VFS, with xSync and the taking of the WAL's write lock (a write transaction's
// start) counted on every file opened through it: each file keeps the methods the default VFS
// gave it, but for those.
class CountingVfs {
  public:
    // The name to open a database with ("file:PATH?vfs=NAME"), registered by the first call.
    static const char* name() { return instance().vfs_.zName; }

    static CountingVfs& instance() {
        static CountingVfs vfs;
        return vfs;
    }

    int syncs() const { return syncs_; }
    int writes() const { return writes_; }

  private:
    // A file's methods as counted: `counted` comes first, so a file's method pointer leads here.
    struct Methods {
        sqlite3_io_methods counted;
        const sqlite3_io_methods* real;
    };

    CountingVfs() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
        vfs_.zName = "brindlax-counting";
        vfs_.pNext = nullptr;
        vfs_.xOpen = &CountingVfs::open;
        sqlite3_vfs_register(&vfs_, 0);
    }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        CountingVfs& self = instance();
        const int status = self.real_->xOpen(self.real_, name, file, flags, out_flags);
        if (file->pMethods == nullptr) return status;
        std::lock_guard lock(self.mutex_);
        auto& methods = self.methods_[file->pMethods];
        if (!methods) {
            methods = std::make_unique<Methods>(Methods{*file->pMethods, file->pMethods});
            methods->counted.xSync = &CountingVfs::sync;
            if (methods->counted.iVersion >= 2 && methods->counted.xShmLock != nullptr)
                methods->counted.xShmLock = &CountingVfs::shm_lock;
        }
        file->pMethods = &methods->counted;
        return status;
    }

    static int sync(sqlite3_file* file, int flags) {
        ++instance().syncs_;
        return reinterpret_cast<const Methods*>(file->pMethods)->real->xSync(file, flags);
    }

    // The WAL's write lock is its first lock, taken exclusive by each write transaction alone.
    static int shm_lock(sqlite3_file* file, int offset, int count, int flags) {
        const int status = reinterpret_cast<const Methods*>(file->pMethods)
                               ->real->xShmLock(file, offset, count, flags);
        if (status == SQLITE_OK && offset == 0 && (flags & SQLITE_SHM_LOCK) != 0 &&
            (flags & SQLITE_SHM_EXCLUSIVE) != 0)
            ++instance().writes_;
        return status;
    }

    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
    std::mutex mutex_;
    std::map<const sqlite3_io_methods*, std::unique_ptr<Methods>> methods_;
    std::atomic<int> syncs_{0};
    std::atomic<int> writes_{0};
};

class DurableWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("durable-" + std::to_string(std::random_device{}()) + ".db");
        store = std::make_shared<SqliteCheckpointStore>("file:" + path_.string() +
                                                        "?vfs=" + CountingVfs::name());
        const json definition = {
            {"channels", test_channels()},
            {"nodes", {{"a", {{"type", "scripted"}}}}},
            {"edges", json::array({{{"from", "__start__"}, {"to", "a"}}})},
        };
        engine = build_engine(definition, test_registry(), store);
    }

    void TearDown() override {
        engine.reset();
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path_.string() + suffix);
    }

    struct Counts {
        int syncs;
        int writes;
    };

    static Counts counts_of(const std::function<void()>& work) {
        const CountingVfs& vfs = CountingVfs::instance();
        const Counts before{vfs.syncs(), vfs.writes()};
        work();
        return {vfs.syncs() - before.syncs, vfs.writes() - before.writes};
    }

    static int syncs_of(const std::function<void()>& work) { return counts_of(work).syncs; }

    // The flushes of one save, as a run makes it.
    int syncs_of_a_save() {
        engine->run(run_config("saved"));
        const Checkpoint latest = *store->load_latest("saved");
        Checkpoint next = latest;
        next.id = Checkpoint::generate_id();
        next.parent_id = latest.id;
        return syncs_of([&] { store->save_if_latest(next, latest.id); });
    }

    std::filesystem::path path_;
    std::shared_ptr<SqliteCheckpointStore> store;
    std::unique_ptr<GraphEngine> engine;
};

struct HeldWork {
    const char* name;
    int saves;  // what the work needs written: its checkpoints
    std::function<void(GraphEngine&)> work;
};

void PrintTo(const HeldWork& held, std::ostream* out) { *out << held.name; }

class HeldWorkSyncs : public DurableWrites, public ::testing::WithParamInterface<HeldWork> {};

TEST_P(HeldWorkSyncs, FlushOnlyForTheirSaves) {
    const int per_save = syncs_of_a_save();
    ASSERT_GT(per_save, 0);
    engine->run(run_config("thread"));
    const Counts counts = counts_of([&] { GetParam().work(*engine); });
    EXPECT_EQ(counts.syncs, GetParam().saves * per_save);
    EXPECT_EQ(counts.writes, 1 + GetParam().saves);  // the take's, then the saves'
}

RunConfig next_turn(const std::string& thread_id) {
    RunConfig config = run_config(thread_id);
    config.resume_if_exists = true;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HeldWorkSyncs,
    ::testing::Values(
        HeldWork{"Turn", 2, [](GraphEngine& engine) { engine.run(next_turn("thread")); }},
        HeldWork{"NewRun", 2, [](GraphEngine& engine) { engine.run(run_config("thread")); }},
        HeldWork{"StateUpdate", 1,
                 [](GraphEngine& engine) {
                     engine.update_state("thread", json({{"x", 1}}), "");
                 }},
        HeldWork{"Fork", 1, [](GraphEngine& engine) { engine.fork("thread", "copy", ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
