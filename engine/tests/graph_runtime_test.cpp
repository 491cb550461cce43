// How runs behave at run time: cancellation, deadlines, retries, the node cache, the worker
// pool, concurrent runs and the awaitable forms.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;
using namespace std::chrono_literals;

namespace {

// Builds a one-node graph: node "n" of the given type with node_extra merged into its object (for
// example a retry_policy), entered from __start__ and with no outgoing edge.
json single_node(const char* type, json node_extra = json::object()) {
    json node = {{"type", type}};
    node.update(node_extra);
    return {{"channels", test_channels()},
            {"nodes", {{"n", node}}},
            {"edges", json::parse(R"([{"from": "__start__", "to": "n"}])")}};
}

// ---- cancellation and deadlines ----

TEST(Cancellation, FromAnotherThreadStopsTheRunBetweenSteps) {
    // The node spins until the token is cancelled, then returns normally; the run must still throw
    // CancelledException because the engine checks the token before starting the next step.
    auto registry = test_registry();
    std::atomic<bool> started{false};
    registry->register_type(
        "poll", function_type([&started](const std::string& name, const NodeInput& input) {
            started = true;
            while (!input.ctx.cancel_token->is_cancelled()) std::this_thread::sleep_for(1ms);
            return scripted(
                name, json::object());  // cooperative: finish the step, the run stops after it
        }));
    json definition = single_node("poll");
    // The self-edge keeps scheduling n, so without cancellation the run would not end after the
    // first step.
    definition["edges"].push_back({{"from", "n"}, {"to", "n"}});
    auto engine = build_engine(definition, registry);

    RunConfig config = run_config("t1");
    config.cancel_token = std::make_shared<CancelToken>();
    // Cancelling only after the node has set started guarantees the cancel lands while a step is
    // in progress, not before the run begins.
    std::thread canceller([&] {
        while (!started) std::this_thread::sleep_for(1ms);
        config.cancel_token->cancel();
    });
    EXPECT_THROW(engine->run(config), CancelledException);
    canceller.join();
}

// A token cancelled before run starts must make run throw without executing any node, so the
// counter stays at 0.
TEST(Cancellation, ACancelledTokenRunsNothing) {
    std::atomic<int> runs{0};
    auto registry = test_registry();
    registry->register_type("count",
                            function_type([&runs](const std::string& name, const NodeInput&) {
                                ++runs;
                                return scripted(name, json::object());
                            }));
    RunConfig config = run_config("");
    config.cancel_token = std::make_shared<CancelToken>();
    config.cancel_token->cancel();
    EXPECT_THROW(build_engine(single_node("count"), registry)->run(config), CancelledException);
    EXPECT_EQ(runs, 0);
}

// The first failure schedules a retry 60000 ms away; cancelling after 50 ms must interrupt that
// wait, and the 30 s bound shows the run did not sleep out the full delay.
TEST(Cancellation, EndsAWaitBeforeARetry) {
    auto registry = test_registry();
    registry->register_type("fails",
                            function_type([](const std::string&, const NodeInput&) -> NodeResult {
                                throw std::runtime_error("down");
                            }));
    auto engine = build_engine(
        single_node("fails", {{"retry_policy", {{"max_retries", 3}, {"initial_delay_ms", 60000}}}}),
        registry);
    RunConfig config = run_config("");
    config.cancel_token = std::make_shared<CancelToken>();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        config.cancel_token->cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(engine->run(config), CancelledException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    canceller.join();
}

// A deadline already 1 ms in the past ends the run with the same CancelledException that
// cancellation uses.
TEST(Cancellation, APassedDeadlineStopsTheRun) {
    RunMetadata metadata;
    metadata.deadline = std::chrono::steady_clock::now() - 1ms;
    metadata.run_id = "run-7";
    EXPECT_THROW(build_engine(single_node("scripted"))->run(run_config(""), metadata),
                 CancelledException);
}

// The probe copies the whole RunContext it receives, so each field can be checked against the
// RunConfig or RunMetadata it came from.
TEST(RunContext, CarriesTheRunsIdentityToNodes) {
    auto registry = test_registry();
    RunContext seen;
    registry->register_type("probe",
                            function_type([&seen](const std::string& name, const NodeInput& input) {
                                seen = input.ctx;
                                return scripted(name, json::object());
                            }));
    RunConfig config = run_config("thread-9");
    config.cancel_token = std::make_shared<CancelToken>();
    config.model_token_budget = 1000;
    config.stream_mode = StreamMode::VALUES;
    RunMetadata metadata;
    metadata.run_id = "run-7";
    metadata.trace_id = "trace-3";
    metadata.deadline = std::chrono::steady_clock::now() + 1h;
    build_engine(single_node("probe"), registry)->run(config, metadata);

    EXPECT_EQ(seen.thread_id, "thread-9");
    EXPECT_EQ(seen.run_id, "run-7");
    EXPECT_EQ(seen.trace_id, "trace-3");
    EXPECT_EQ(seen.cancel_token, config.cancel_token);
    EXPECT_EQ(seen.model_token_budget, 1000u);
    EXPECT_EQ(seen.stream_mode, StreamMode::VALUES);
    EXPECT_EQ(seen.deadline, metadata.deadline);
    // The first node of a fresh run sees step 1 and no resume value.
    EXPECT_EQ(seen.step, 1);
    EXPECT_FALSE(seen.resume_value);
}

// ---- retries ----

struct RetryCase {
    // Test name, printed by PrintTo and used as the instantiated case name.
    const char* name;
    int failures;            // how many attempts fail before the node succeeds
    json definition_policy;  // the node's "retry_policy" in the definition, or null
    std::optional<int> engine_default_retries;  // set_retry_policy
    std::optional<int> node_override_retries;   // set_node_retry_policy
    // Whether the run is expected to complete rather than throw NodeExecutionError.
    bool succeeds;
    int attempts;  // attempts made
};

// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const RetryCase& retry, std::ostream* out) { *out << retry.name; }

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, FollowTheMostSpecificPolicy) {
    const RetryCase& retry = GetParam();
    auto registry = test_registry();
    // The counter is shared through a pointer because the lambda is copied into the registry, and
    // the test must read the same count afterwards.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    registry->register_type(
        "flaky", function_type([attempts, failures = retry.failures](const std::string& name,
                                                                     const NodeInput&) {
            // Attempts numbered up to failures throw "failure N", so on final failure the cause
            // must name the last attempt.
            if (++*attempts <= failures)
                throw std::runtime_error("failure " + std::to_string(attempts->load()));
            return scripted(name, json::object());
        }));
    json definition = single_node("flaky");
    if (!retry.definition_policy.is_null())
        definition["nodes"]["n"]["retry_policy"] = retry.definition_policy;
    auto engine = build_engine(definition, registry);
    // A 1 ms initial delay keeps retries fast; only max_retries varies between cases.
    auto policy = [](int retries) {
        RetryPolicy p;
        p.max_retries = retries;
        p.initial_delay_ms = 1;
        return p;
    };
    if (retry.engine_default_retries)
        engine->set_retry_policy(policy(*retry.engine_default_retries));
    if (retry.node_override_retries)
        engine->set_node_retry_policy("n", policy(*retry.node_override_retries));

    if (retry.succeeds) {
        EXPECT_EQ(engine->run(run_config("")).output["log"], json({"n"}));
    } else {
        try {
            engine->run(run_config(""));
            FAIL() << "the node should fail for good";
        } catch (const NodeExecutionError& error) {
            EXPECT_EQ(error.node_name(), "n");
            EXPECT_EQ(error.attempts(), retry.attempts);
            try {
                std::rethrow_exception(error.cause());
            } catch (const std::runtime_error& cause) {
                EXPECT_EQ(std::string(cause.what()), "failure " + std::to_string(retry.attempts));
            }
        }
    }
    EXPECT_EQ(*attempts, retry.attempts);
}

// Attempts are one plus the retries of the most specific policy, capped by the first success: two
// failures with two retries succeed on attempt 3, five failures with two retries stop at 3, a node
// definition of 0 retries beats an engine default of 5 so one attempt fails, and a node override
// of 3 beats both zeros so three failures are followed by success on attempt 4.
INSTANTIATE_TEST_SUITE_P(
    Engine, Retries,
    ::testing::Values(
        RetryCase{"NoPolicyMeansOneAttempt", 1, nullptr, {}, {}, false, 1},
        RetryCase{"DefinitionPolicyRetries",
                  2,
                  {{"max_retries", 2}, {"initial_delay_ms", 1}},
                  {},
                  {},
                  true,
                  3},
        RetryCase{
            "RetriesRunOut", 5, {{"max_retries", 2}, {"initial_delay_ms", 1}}, {}, {}, false, 3},
        RetryCase{"EngineDefaultApplies", 1, nullptr, 1, {}, true, 2},
        RetryCase{"NodeDefinitionBeatsEngineDefault", 3, {{"max_retries", 0}}, 5, {}, false, 1},
        RetryCase{"NodeOverrideBeatsAll", 3, {{"max_retries", 0}}, 0, 3, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A NodeInterrupt is not retried even with three retries allowed: the node runs once and the run
// returns interrupted instead of throwing.
TEST(Retries, NeverRepeatAnInterrupt) {
    auto registry = test_registry();
    std::atomic<int> calls{0};
    registry->register_type(
        "asks", function_type([&calls](const std::string&, const NodeInput&) -> NodeResult {
            ++calls;
            throw NodeInterrupt("approve?");
        }));
    const RunResult result =
        build_engine(
            single_node("asks", {{"retry_policy", {{"max_retries", 3}, {"initial_delay_ms", 1}}}}),
            registry)
            ->run(run_config(""));
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(calls, 1);
}

// ---- the node cache ----

class NodeCaching : public ::testing::Test {
  protected:
    // The node squares the "item" it reads from its send input into "results" and counts every
    // real execution, so cache hits show up as missing executions.
    void SetUp() override {
        registry->register_type("pure_square",
                                function_type([this](const std::string&, const NodeInput& input) {
                                    ++executions;
                                    const int item = input.state.get("item").get<int>();
                                    NodeResult result;
                                    result.writes.push_back(ChannelWrite{"results", item * item});
                                    return result;
                                }));
    }

    // split sends `items` to the cached square node.
    std::unique_ptr<GraphEngine> fan_out(json items, json cache = nullptr) {
        // Each item becomes one send to "square" carrying it as "item", so equal items produce
        // equal node inputs.
        json sends = json::array();
        for (const auto& item : items)
            sends.push_back({{"to", "square"}, {"input", {{"item", item}}}});
        json square = {{"type", "pure_square"}};
        // The cache setting is added only when given; otherwise tests enable caching through the
        // engine afterwards.
        if (!cache.is_null()) square["cache"] = cache;
        return build_engine({{"channels", test_channels()},
                             {"nodes",
                              {{"split", {{"type", "scripted"}, {"config", {{"sends", sends}}}}},
                               {"square", square}}},
                             {"edges", json::parse(R"([{"from": "__start__", "to": "split"}])")}},
                            registry);
    }

    // Each test gets a fresh registry, so the pure_square registration does not leak between
    // tests.
    std::shared_ptr<GraphRegistry> registry = test_registry();
    std::atomic<int> executions{0};
};

// Items 3, 3 and 4 miss, hit, miss: two executions, one hit, two misses; the entries go when the
// run ends, so a second run executes both again and the count reaches 4.
TEST_F(NodeCaching, ExecutionScopeServesTheSameRunOnly) {
    auto engine = fan_out({3, 3, 4}, {{"scope", "execution"}});
    EXPECT_EQ(engine->run(run_config("")).output["results"], json({9, 9, 16}));
    EXPECT_EQ(executions, 2);
    EXPECT_EQ(engine->node_cache().hit_count(), 1u);
    EXPECT_EQ(engine->node_cache().miss_count(), 2u);
    EXPECT_EQ(engine->node_cache().size(), 0u) << "execution-scoped entries go with their run";

    engine->run(run_config(""));
    EXPECT_EQ(executions, 4);
}

// A reusable entry outlives its run, so the second run costs no execution; clearing forces one
// more, and disabling caching forces another even though a fresh entry was stored.
TEST_F(NodeCaching, ReusableScopeServesLaterRunsUntilCleared) {
    auto engine = fan_out({5});
    engine->set_node_cache_enabled("square", true, CacheKeyPolicy{CacheScope::Reusable, nullptr});
    engine->run(run_config(""));
    EXPECT_EQ(engine->run(run_config("")).output["results"], json({25}));
    EXPECT_EQ(executions, 1);
    EXPECT_EQ(engine->node_cache().size(), 1u);

    engine->clear_node_cache();
    engine->run(run_config(""));
    EXPECT_EQ(executions, 2);

    engine->set_node_cache_enabled("square", false, {});
    engine->run(run_config(""));
    EXPECT_EQ(executions, 3);
}

// A streamed run executes the node even though the earlier plain run left a reusable entry for the
// same item, and no hit is counted.
TEST_F(NodeCaching, StreamedRunsBypassTheCache) {
    auto engine = fan_out({5}, {{"scope", "reusable"}});
    engine->run(run_config(""));
    engine->run_stream(run_config(""), [](const GraphEvent&) {});
    EXPECT_EQ(executions, 2);
    EXPECT_EQ(engine->node_cache().hit_count(), 0u);
}

// Three reusable entries exceed a new bound of two, so one is evicted as soon as the bound is set,
// not at the next store.
TEST_F(NodeCaching, LoweringTheBoundEvictsAtOnce) {
    auto engine = fan_out({1, 2, 3}, {{"scope", "reusable"}});
    engine->run(run_config(""));
    EXPECT_EQ(engine->node_cache().size(), 3u);
    engine->set_node_cache_max_entries(2);
    EXPECT_EQ(engine->node_cache().size(), 2u);
    EXPECT_EQ(engine->node_cache().eviction_count(), 1u);
    EXPECT_EQ(engine->node_cache().max_entries(), 2u);
}

// After a, b, c are stored, the hit on a leaves b least recent, so bound two evicts b; the hits on
// a and c then leave a oldest, so storing d evicts a. That makes two evictions, three hits (a, a,
// c) and two misses (b, a).
TEST(NodeCache, EvictsTheLeastRecentlyUsedEntry) {
    NodeCache cache;
    for (const char* key : {"a", "b", "c"}) cache.store(key, "", NodeResult{});
    ASSERT_TRUE(cache.lookup("a"));
    cache.set_max_entries(2);
    EXPECT_FALSE(cache.lookup("b"));
    EXPECT_TRUE(cache.lookup("a"));
    EXPECT_TRUE(cache.lookup("c"));
    cache.store("d", "", NodeResult{});
    EXPECT_FALSE(cache.lookup("a"));
    EXPECT_EQ(cache.eviction_count(), 2u);
    EXPECT_EQ(cache.hit_count(), 3u);
    EXPECT_EQ(cache.miss_count(), 2u);

    // Storing e under a run id stays within the bound of two, and drop_run removes only that run's
    // entry, leaving one.
    cache.store("e", "run-1", NodeResult{});
    cache.drop_run("run-1");
    EXPECT_EQ(cache.size(), 1u);
}

// The key policy maps each item to its absolute value, so 2 and -2 share a key: one execution, and
// the cached 4 serves the second send.
TEST_F(NodeCaching, AKeyPolicyChoosesWhatIdentifiesAResult) {
    auto engine = fan_out({2, -2});
    engine->set_node_cache_enabled(
        "square", true, CacheKeyPolicy{CacheScope::Execution, [](const GraphState& state) {
                                           return json(std::abs(state.get("item").get<int>()));
                                       }});
    EXPECT_EQ(engine->run(run_config("")).output["results"], json({4, 4}));
    EXPECT_EQ(executions, 1);
}

// ---- the worker pool and concurrent runs ----

// Two branches that each wait (briefly) for the other: they meet only when they run at once.
struct Rendezvous {
    // Guards count and is the mutex the condition variable waits on.
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    // Each arrival bumps the count and wakes any waiter, then waits up to patience for a second
    // arrival; run one after another, the first times out and only the second sees the count at 2.
    bool met(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex);
        ++count;
        arrived.notify_all();
        return arrived.wait_for(lock, patience, [this] { return count >= 2; });
    }
};

// Nodes a and b both leave __start__, so they fall in the same step; met counts the branches that
// saw the other arrive.
std::unique_ptr<GraphEngine> meeting_branches(std::shared_ptr<Rendezvous> rendezvous,
                                              std::atomic<int>& met) {
    auto registry = test_registry();
    registry->register_type(
        "meet", function_type([rendezvous, &met](const std::string& name, const NodeInput&) {
            if (rendezvous->met(300ms)) ++met;
            return scripted(name, json::object());
        }));
    return build_engine(
        {{"channels", test_channels()},
         {"nodes", {{"a", {{"type", "meet"}}}, {"b", {{"type", "meet"}}}}},
         {"edges",
          json::parse(R"([{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}])")}},
        registry);
}

// With two workers both branches wait at once, so both meet.
TEST(WorkerPool, RunsAStepsTasksInParallel) {
    std::atomic<int> met{0};
    auto engine = meeting_branches(std::make_shared<Rendezvous>(), met);
    engine->set_worker_count(2);
    EXPECT_EQ(engine->run(run_config("")).output["log"], json({"a", "b"}));
    EXPECT_EQ(met, 2);
}

// A worker count of 0 is raised to 1; the branches then run in turn, the first times out after 300
// ms and the second finds the count at 2.
TEST(WorkerPool, OneWorkerRunsTasksOneAfterAnother) {
    std::atomic<int> met{0};
    auto engine = meeting_branches(std::make_shared<Rendezvous>(), met);
    engine->set_worker_count(0);
    EXPECT_EQ(engine->worker_count(), 1u);
    engine->run(run_config(""));
    EXPECT_EQ(met, 1) << "the second branch finds the first already waited";
}

// A node that holds its run until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    // Marks the node as entered and blocks it until release opens the gate.
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void wait_until_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// While the t1 run is held inside its node, a second run on t1 throws ThreadBusyError and resizing
// the pool throws std::logic_error; both work again once that run has finished.
TEST(ConcurrentRuns, OneThreadIdCannotRunTwiceAtOnceAndThePoolCannotChangeMidRun) {
    auto gate = std::make_shared<Gate>();
    auto registry = test_registry();
    registry->register_type("gated",
                            function_type([gate](const std::string& name, const NodeInput&) {
                                gate->pass();
                                return scripted(name, json::object());
                            }));
    auto engine = build_engine(single_node("gated"), registry);
    std::thread first([&] { engine->run(run_config("t1")); });
    gate->wait_until_entered();

    EXPECT_THROW(engine->run(run_config("t1")), ThreadBusyError);
    EXPECT_THROW(engine->set_worker_count(4), std::logic_error);
    gate->release();
    first.join();
    engine->set_worker_count(4);
    EXPECT_EQ(engine->worker_count(), 4u);
}

TEST(ConcurrentRuns, TwoThreadsShareOneEngineOnDifferentThreadIds) {
    // The graph fans out to a and b, joins them at c and ends at d, and the checkpoint store keeps
    // every run's state per thread id.
    auto engine = build_engine(
        {{"channels", test_channels()},
         {"nodes", json::parse(R"({"a": {"type": "scripted"}, "b": {"type": "scripted"},
                                                          "c": {"type": "scripted"}, "d": {"type": "scripted"}})")},
         {"edges",
          json::parse(R"([{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                                                          {"from": ["a", "b"], "to": "c"}, {"from": "c", "to": "d"}])")}},
        test_registry(), std::make_shared<InMemoryCheckpointStore>());
    engine->set_worker_count(4);
    // Each run counts as good only if it ran all four nodes and its total equals its own input i,
    // which would fail if two threads' runs got mixed.
    auto runner = [&](const std::string& thread_id, std::atomic<int>& good) {
        for (int i = 0; i < 50; ++i) {
            RunConfig config = run_config(thread_id, {{"total", i}});
            const RunResult result = engine->run(config);
            if (result.output["log"] == json({"a", "b", "c", "d"}) && result.output["total"] == i)
                ++good;
        }
    };
    std::atomic<int> good_one{0}, good_two{0};
    std::thread one(runner, "t1", std::ref(good_one));
    std::thread two(runner, "t2", std::ref(good_two));
    one.join();
    two.join();
    EXPECT_EQ(good_one, 50);
    EXPECT_EQ(good_two, 50);
    // Fifty runs on t1 leave 50 * 4 history entries, within the 1000 asked for, so history builds
    // up across runs on one thread id.
    EXPECT_EQ(engine->get_state_history("t1", 1000).size(), 50u * 4);
}

// ---- awaitable runs ----

TEST(AsyncRuns, GiveTheSameResultAsSynchronousOnes) {
    auto engine = build_engine(single_node("scripted"));
    engine->set_worker_count(2);
    asio::io_context io;
    // Both coroutines are only started here; io.run below drives them to completion on the
    // engine's two workers.
    auto first = asio::co_spawn(io, engine->run_async(run_config("a")), asio::use_future);
    auto second = asio::co_spawn(io, engine->run_async(run_config("b")), asio::use_future);
    io.run();
    EXPECT_EQ(first.get().output, engine->run(run_config("c")).output);
    EXPECT_EQ(second.get().output["log"], json({"n"}));
}

// The node interrupts while no resume value is present and writes the resume value to "x" once one
// is given.
TEST(AsyncRuns, StreamAndResume) {
    auto registry = test_registry();
    registry->register_type(
        "asks", function_type([](const std::string& name, const NodeInput& input) {
            if (!input.ctx.resume_value) throw NodeInterrupt("approve?");
            return scripted(name, {{"writes", {{"x", *input.ctx.resume_value}}}});
        }));
    auto engine =
        build_engine(single_node("asks"), registry, std::make_shared<InMemoryCheckpointStore>());
    asio::io_context io;
    std::vector<GraphEvent> events;
    RunConfig config = run_config("t1");
    config.stream_mode = StreamMode::EVENTS;
    auto interrupted =
        asio::co_spawn(io,
                       engine->run_stream_async(
                           config, [&events](const GraphEvent& event) { events.push_back(event); }),
                       asio::use_future);
    io.run();
    EXPECT_TRUE(interrupted.get().interrupted);
    // The interrupted run delivers exactly two events to the callback.
    EXPECT_EQ(events.size(), 2u);

    // The context stopped once its work ran out, so it must be restarted before it runs the
    // resumed coroutine.
    io.restart();
    const std::string thread_id = "t1";
    const json answer = "ok";
    const EventCallback none;
    auto resumed =
        asio::co_spawn(io, engine->resume_async(thread_id, answer, none), asio::use_future);
    io.run();
    EXPECT_EQ(resumed.get().output["x"], "ok");
}

}  // namespace
