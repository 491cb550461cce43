// Interrupts and resumes, state history, state updates and forks. Interrupts run against
// every checkpoint store, since they depend on pending writes surviving the store.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "brindlax/postgres/postgres_checkpoint_store.hpp"
#include "brindlax/sqlite/sqlite_checkpoint_store.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

// "ask" interrupts until it is resumed, then writes the answer; "side" runs beside it and
// counts its executions; "finish" follows both.
class InterruptingGraph : public ::testing::TestWithParam<std::string> {
  protected:
    // The store is opened first because the engine is handed it at the end of SetUp.
    void SetUp() override {
        open_store();
        auto registry = test_registry();
        // ask throws NodeInterrupt until its input carries a resume value; on resume it logs its
        // name and writes that value to answer.
        registry->register_type(
            "ask", function_type([this](const std::string& name, const NodeInput& input) {
                // Counted before the check, so the interrupted run counts too: one interrupt plus
                // one resume gives 2.
                ++ask_runs;
                if (!input.ctx.resume_value)
                    throw NodeInterrupt("Need approval", {{"question", "ship it?"}});
                NodeResult result;
                result.writes.push_back(ChannelWrite{"log", name});
                result.writes.push_back(ChannelWrite{"answer", *input.ctx.resume_value});
                return result;
            }));
        // side writes through scripted and counts its runs, which shows whether a resume repeats
        // it.
        registry->register_type("side",
                                function_type([this](const std::string& name, const NodeInput&) {
                                    ++side_runs;
                                    return scripted(name, json::object());
                                }));
        // Adds an answer channel and a messages channel that appends, starting empty, to the
        // shared test channels.
        json channels = test_channels();
        channels["answer"] = json::object();
        channels["messages"] = {{"reducer", "append"}, {"default", json::array()}};
        // ask and side both leave __start__ and both lead to finish, so they share the first step
        // and finish waits for both.
        const json definition = {
            {"channels", channels},
            {"nodes",
             {{"ask", {{"type", "ask"}}},
              {"side", {{"type", "side"}}},
              {"finish", {{"type", "scripted"}}}}},
            {"edges", json::array({{{"from", "__start__"}, {"to", "ask"}},
                                   {{"from", "__start__"}, {"to", "side"}},
                                   {{"from", "ask"}, {"to", "finish"}},
                                   {{"from", "side"}, {"to", "finish"}}})},
        };
        engine = build_engine(definition, registry, store);
    }

    void TearDown() override {
        // Store and engine are released before the SQLite files are removed.
        store.reset();
        engine.reset();
        if (!database_.empty()) {
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(database_.string() + suffix);
        }
    }

    void open_store() {
        // Thread ids unique to this test, so a shared database starts empty for it.
        prefix = "graph-" + std::to_string(std::random_device{}()) + "-";
        if (GetParam() == "sqlite") {
            database_ = std::filesystem::temp_directory_path() / (prefix + "checkpoints.db");
            store = std::make_shared<SqliteCheckpointStore>(database_.string());
        } else if (GetParam() == "postgres") {
            const char* dsn = std::getenv("BRINDLAX_TEST_POSTGRES_DSN");
            if (dsn == nullptr || *dsn == '\0')
                GTEST_SKIP() << "BRINDLAX_TEST_POSTGRES_DSN is not set";
            store = std::make_shared<PostgresCheckpointStore>(dsn, 2);
        } else {
            store = std::make_shared<InMemoryCheckpointStore>();
        }
    }

    // t("t1") names a thread inside this test's prefix.
    std::string t(const char* name) const { return prefix + name; }

    // Starts a fresh run on thread_id and expects it to stop at ask's interrupt.
    RunResult interrupt_thread(const std::string& thread_id) {
        const RunResult result = engine->run(run_config(thread_id));
        EXPECT_TRUE(result.interrupted);
        return result;
    }

    std::shared_ptr<CheckpointStore> store;
    std::unique_ptr<GraphEngine> engine;
    // Atomic so the counts stay exact if the engine runs ask and side on separate threads.
    std::atomic<int> ask_runs{0};
    std::atomic<int> side_runs{0};
    std::string prefix;

  private:
    std::filesystem::path database_;
};

TEST_P(InterruptingGraph, InterruptEndsTheRunWithAResumableCheckpoint) {
    // side finished in the step that ask interrupted, so it is the only node in the trace.
    const RunResult result = interrupt_thread(t("t1"));
    EXPECT_EQ(result.status(), RunStatus::Interrupted);
    EXPECT_EQ(result.interrupt_node, "ask");
    EXPECT_EQ(result.interrupt_value, json({{"question", "ship it?"}}));
    EXPECT_EQ(result.execution_trace, std::vector<std::string>{"side"});

    const auto checkpoint = store->load_latest(t("t1"));
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->id, result.checkpoint_id);
    EXPECT_EQ(checkpoint->interrupt_phase, CheckpointPhase::NodeInterrupt);
    EXPECT_EQ(checkpoint->current_node, "ask");
    // The checkpoint still lists both ask and side as next, while side's finished output is kept
    // as a pending write, so a resume need not run side again.
    EXPECT_EQ(checkpoint->next_nodes, (std::vector<std::string>{"ask", "side"}));
    const auto pending = store->get_writes(t("t1"), checkpoint->id);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].node_name, "side");
}

TEST_P(InterruptingGraph, ResumeDeliversTheAnswerAndDoesNotRepeatFinishedTasks) {
    interrupt_thread(t("t1"));
    // Resuming with "yes" runs ask again with that value and then finish; side's pending write is
    // applied without running side.
    const RunResult result = engine->resume(t("t1"), "yes", nullptr);

    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(result.status(), RunStatus::Completed);
    EXPECT_EQ(result.output["answer"], "yes");
    EXPECT_EQ(result.output["log"], json({"ask", "side", "finish"}));
    EXPECT_EQ(result.output["messages"], json::parse(R"([{"role": "user", "content": "yes"}])"));
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"ask", "finish"}));
    EXPECT_EQ(ask_runs, 2);
    EXPECT_EQ(side_runs, 1);
}

TEST_P(InterruptingGraph, ResumeWithoutAStoreOrCheckpointIsRefused) {
    // A thread with no checkpoint cannot be resumed; without a store the run still interrupts but
    // saves nothing, leaving an empty id, and resume then fails with logic_error.
    EXPECT_THROW(engine->resume(t("never-ran"), "yes", nullptr), std::invalid_argument);
    engine->set_checkpoint_store(nullptr);
    const RunResult result = engine->run(run_config(t("t1")));
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(result.checkpoint_id, "");
    EXPECT_THROW(engine->resume(t("t1"), "yes", nullptr), std::logic_error);
}

TEST_P(InterruptingGraph, UpdateStateAsTheInterruptedNodeAnswersInItsPlace) {
    interrupt_thread(t("t1"));
    // Writing as "ask" counts as ask's output, so the updated checkpoint's next node is finish and
    // a resume with no value never reruns ask.
    engine->update_state(t("t1"), {{"answer", "typed by hand"}}, "ask");

    const auto updated = store->load_latest(t("t1"));
    EXPECT_EQ(updated->interrupt_phase, CheckpointPhase::Updated);
    EXPECT_EQ(updated->next_nodes, std::vector<std::string>{"finish"});

    const RunResult result = engine->resume(t("t1"), nullptr, nullptr);
    EXPECT_EQ(result.output["answer"], "typed by hand");
    EXPECT_EQ(result.execution_trace, std::vector<std::string>{"finish"});
    EXPECT_EQ(ask_runs, 1);
}

TEST_P(InterruptingGraph, UpdateStateWithoutANodeKeepsThePendingInterrupt) {
    interrupt_thread(t("t1"));
    // With an empty node the writes only patch x; ask's interrupt stays pending, so the resume
    // still needs a value.
    engine->update_state_writes(t("t1"), {ChannelWrite{"x", "patched"}}, "");

    const RunResult result = engine->resume(t("t1"), "yes", nullptr);
    EXPECT_EQ(result.output["x"], "patched");
    EXPECT_EQ(result.output["answer"], "yes");
    EXPECT_EQ(side_runs, 1) << "the finished task's writes travel with the updated checkpoint";
}

TEST_P(InterruptingGraph, UpdateStateRefusesWhatTheGraphDoesNotHave) {
    interrupt_thread(t("t1"));
    // Refused with invalid_argument: an unknown channel, an unknown node, and values that are not
    // an object; with no store the call is a logic_error.
    EXPECT_THROW(engine->update_state(t("t1"), {{"nope", 1}}, ""), std::invalid_argument);
    EXPECT_THROW(engine->update_state(t("t1"), {{"x", 1}}, "nope"), std::invalid_argument);
    EXPECT_THROW(engine->update_state(t("t1"), json::array(), ""), std::invalid_argument);
    engine->set_checkpoint_store(nullptr);
    EXPECT_THROW(engine->update_state(t("t1"), {{"x", 1}}, ""), std::logic_error);
}

TEST_P(InterruptingGraph, ForkCopiesTheThreadSoBothResumeApart) {
    interrupt_thread(t("t1"));
    // The fork copies t1's latest checkpoint into t2 and returns the new checkpoint's id, which
    // becomes t2's latest.
    const std::string forked = engine->fork(t("t1"), t("t2"), "");
    EXPECT_EQ(store->load_latest(t("t2"))->id, forked);

    // Each thread resumes with its own answer and neither changes the other.
    EXPECT_EQ(engine->resume(t("t2"), "no", nullptr).output["answer"], "no");
    EXPECT_EQ(engine->resume(t("t1"), "yes", nullptr).output["answer"], "yes");
    EXPECT_EQ(side_runs, 1) << "the fork carries the finished task's writes";
    // Refused: forking onto a thread that already has checkpoints, onto the source itself, or from
    // a thread with none.
    EXPECT_THROW(engine->fork(t("t1"), t("t2"), ""), std::invalid_argument);
    EXPECT_THROW(engine->fork(t("t1"), t("t1"), ""), std::invalid_argument);
    EXPECT_THROW(engine->fork(t("missing"), t("t3"), ""), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Stores, InterruptingGraph,
                         ::testing::Values("memory", "sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A chain a -> b -> c with a checkpoint store.
class CheckpointedChain : public ::testing::Test {
  protected:
    // Builds an engine over nodes a, b, c and the counter node tick, wired by the edges JSON, on
    // the fixture's store.
    std::unique_ptr<GraphEngine> make_engine(const char* edges) {
        return build_engine(
            {{"channels", test_channels()},
             {"nodes", json::parse(R"({"a": {"type": "scripted"}, "b": {"type": "scripted"},
                                                       "c": {"type": "scripted"}, "tick": {"type": "counter"}})")},
             {"edges", json::parse(edges)}},
            test_registry(), store);
    }

    // One in-memory store per test, so tests can read the checkpoints the engine wrote.
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    const char* chain =
        R"([{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"}])";
};

TEST_F(CheckpointedChain, HistoryListsOneCheckpointPerStepNewestFirst) {
    auto engine = make_engine(chain);
    const RunResult result = engine->run(run_config("t1"));

    // Three steps give four checkpoints: the starting one at step 0, then one after each node.
    const auto history = engine->get_state_history("t1", 10);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].id, result.checkpoint_id);
    // Newest first: history[i] is at step 3 - i and its parent is the next, older entry; the
    // oldest has no parent.
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i].step, static_cast<std::int64_t>(3 - i));
        EXPECT_EQ(history[i].parent_id, i + 1 < history.size() ? history[i + 1].id : "");
    }
    EXPECT_EQ(history[3].interrupt_phase, CheckpointPhase::Before);
    EXPECT_EQ(history[3].next_nodes, std::vector<std::string>{"a"});
    EXPECT_EQ(history[0].interrupt_phase, CheckpointPhase::Completed);
    EXPECT_TRUE(history[0].next_nodes.empty());
    // history[1] is step 2, after b, so log holds a and b.
    EXPECT_EQ(history[1].channel_values.to_json()["log"], json({"a", "b"}));

    // The limit caps the count, 0 returns none, and a negative limit is refused.
    EXPECT_EQ(engine->get_state_history("t1", 2).size(), 2u);
    EXPECT_TRUE(engine->get_state_history("t1", 0).empty());
    EXPECT_THROW(engine->get_state_history("t1", -1), std::invalid_argument);
}

TEST_F(CheckpointedChain, GetStateShowsTheLatestChannelsAndVersions) {
    auto engine = make_engine(chain);
    // There is no state before the thread has a checkpoint.
    EXPECT_FALSE(engine->get_state("t1"));
    engine->run(run_config("t1"));
    const json state = *engine->get_state("t1");
    EXPECT_EQ(state["channels"]["log"]["value"], json({"a", "b", "c"}));
    // Each of the three writes to log raised its version, ending at 3, and the global version
    // matches.
    EXPECT_EQ(state["channels"]["log"]["version"], 3);
    EXPECT_EQ(state["global_version"], 3);
}

TEST_F(CheckpointedChain, ResumeFromAnOlderCheckpointRunsItsPendingWorkOnly) {
    auto engine = make_engine(chain);
    engine->run(run_config("t1"));
    // history[2] is step 1, after a, whose next node is b.
    const Checkpoint after_a = engine->get_state_history("t1", 10)[2];
    ASSERT_EQ(after_a.next_nodes, std::vector<std::string>{"b"});

    // Resuming from that checkpoint runs only b and c; the new checkpoints follow after_a, so the
    // newest becomes the thread's latest and the one after b names after_a as parent.
    const RunResult result =
        engine->resume_from(run_config("t1"), after_a.id, nullptr, nullptr, {}, {});
    EXPECT_EQ(result.output["log"], json({"a", "b", "c"}));
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(store->load_latest("t1")->id, result.checkpoint_id);
    EXPECT_EQ(engine->get_state_history("t1", 10)[1].parent_id, after_a.id);

    // The id must exist and belong to the run config's thread.
    EXPECT_THROW(engine->resume_from(run_config("other"), after_a.id, nullptr, nullptr, {}, {}),
                 std::invalid_argument);
    EXPECT_THROW(engine->resume_from(run_config("t1"), "no-such-id", nullptr, nullptr, {}, {}),
                 std::invalid_argument);
}

TEST_F(CheckpointedChain, ResumeIfExistsStartsFromTheLatestChannels) {
    auto engine = make_engine(chain);
    engine->run(run_config("t1", {{"total", 1}}));
    // With resume_if_exists the run starts from t1's latest channels: total goes 1 + 2 = 3 and log
    // holds two rounds.
    RunConfig again = run_config("t1", {{"total", 2}});
    again.resume_if_exists = true;
    const RunResult result = engine->run(again);
    EXPECT_EQ(result.output["total"], 3);
    EXPECT_EQ(result.output["log"], json({"a", "b", "c", "a", "b", "c"}));

    // Without the flag the same thread starts afresh, so total is just 5.
    const RunResult fresh = engine->run(run_config("t1", {{"total", 5}}));
    EXPECT_EQ(fresh.output["total"], 5);
}

TEST_F(CheckpointedChain, AStepLimitedRunResumesWhereItStopped) {
    // tick loops back while until_three routes "again" and the run ends once it routes "done".
    auto engine = make_engine(R"([{"from": "__start__", "to": "tick"},
        {"from": "tick", "condition": "until_three", "routes": {"again": "tick", "done": "__end__"}}])");
    RunConfig config = run_config("t1");
    // One step allowed, so the run stops with StepLimit after one count; resume picks up there and
    // counts on to 3.
    config.max_steps = 1;
    const RunResult stopped = engine->run(config);
    EXPECT_EQ(stopped.status(), RunStatus::StepLimit);
    EXPECT_EQ(stopped.output["count"], 1);

    const RunResult finished = engine->resume("t1", nullptr, nullptr);
    EXPECT_EQ(finished.status(), RunStatus::Completed);
    EXPECT_EQ(finished.output["count"], 3);
}

TEST_F(CheckpointedChain, AFailedStepCanBeRunAgainByResuming) {
    auto registry = test_registry();
    // fail is captured by reference, so flipping it after the failure changes how flaky behaves on
    // resume.
    bool fail = true;
    registry->register_type("flaky",
                            function_type([&fail](const std::string& name, const NodeInput&) {
                                if (fail) throw std::runtime_error("service unavailable");
                                return scripted(name, json::object());
                            }));
    auto engine =
        build_engine({{"channels", test_channels()},
                      {"nodes", {{"a", {{"type", "scripted"}}}, {"flaky", {{"type", "flaky"}}}}},
                      {"edges", json::parse(R"([{"from": "__start__", "to": "a"},
                                                          {"from": "a", "to": "flaky"}])")}},
                     registry, store);
    // a finished and was checkpointed before flaky threw; the resume runs flaky only and keeps a's
    // log entry.
    EXPECT_THROW(engine->run(run_config("t1")), NodeExecutionError);
    fail = false;
    const RunResult result = engine->resume("t1", nullptr, nullptr);
    EXPECT_EQ(result.output["log"], json({"a", "flaky"}));
    EXPECT_EQ(result.execution_trace, std::vector<std::string>{"flaky"});
}

TEST_F(CheckpointedChain, ResumesACheckpointWrittenByHand) {
    // A checkpoint another tool wrote: no task list in the metadata, a channel this graph no
    // longer declares.
    Checkpoint written;
    written.id = Checkpoint::generate_id();
    written.thread_id = "t1";
    written.channel_values = json{{"log", {"a"}}, {"retired_channel", 1}};
    // Version 1 for log, which get_state reports before any run.
    written.channel_versions = {{"log", 1}};
    written.next_nodes = {"b"};
    written.metadata = json::object();
    written.step = 1;
    store->save(written);

    auto engine = make_engine(chain);
    EXPECT_EQ((*engine->get_state("t1"))["channels"]["log"]["version"], 1);
    // Resume starts from next_nodes b, drops the undeclared retired_channel from the output, and
    // brings log's version to 3.
    const RunResult result = engine->resume("t1", nullptr, nullptr);
    EXPECT_EQ(result.output["log"], json({"a", "b", "c"}));
    EXPECT_FALSE(result.output.contains("retired_channel"));
    EXPECT_EQ((*engine->get_state("t1"))["channels"]["log"]["version"], 3);

    // A new id on the same thread makes this copy the latest, and its next node is not in the
    // graph, so resume is refused.
    written.id = Checkpoint::generate_id();
    written.next_nodes = {"ghost"};
    store->save(written);
    EXPECT_THROW(engine->resume("t1", nullptr, nullptr), std::invalid_argument);
}

TEST_F(CheckpointedChain, RunsWithoutAThreadIdKeepNoCheckpoints) {
    auto engine = make_engine(chain);
    // With an empty thread id nothing is checkpointed: no id comes back and history is empty.
    const RunResult result = engine->run(run_config(""));
    EXPECT_EQ(result.checkpoint_id, "");
    EXPECT_TRUE(engine->get_state_history("", 10).empty());
}

}  // namespace
