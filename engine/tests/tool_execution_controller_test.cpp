// The tool execution controller admitting parallel tool calls the way graph tool dispatch
// issues them: each call a coroutine on a thread pool, its tool held for a while on a timer (or,
// where it matters, blocking its thread). Python cannot start these calls itself; graph runs
// do.

#include "brindlax/tool_execution_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brindlax::ToolCall;
using brindlax::ToolCallCancelled;
using brindlax::ToolCallRefused;
using brindlax::ToolConcurrency;
using brindlax::ToolExecutionController;
using brindlax::ToolExecutionControllerConfig;
using brindlax::ToolExecutionPolicy;
using brindlax::ToolExecutionPolicyRegistry;

// The default time a timed tool holds its turn; the overlap counts below depend on calls still
// holding when later ones are admitted.
constexpr auto kHold = 20ms;
constexpr auto kNeverEnds = 10s;  // a call still unfinished after this means a hang

// Every call of one name gets the same id "call-NAME", so the tests tell calls apart by their
// arguments, never by id.
ToolCall call(std::string name, std::string arguments = "{}") {
    return ToolCall{"call-" + name, std::move(name), std::move(arguments)};
}

// The defaults are capacity 1 and max_pending 128, so each test spells out only the parameters it
// changes.
ToolExecutionPolicy policy(ToolConcurrency concurrency, std::uint32_t capacity = 1,
                           std::uint32_t max_pending = 128) {
    ToolExecutionPolicy result;
    result.concurrency = concurrency;
    result.capacity = capacity;
    result.max_pending = max_pending;
    return result;
}

// Watches tools run: how many run at once, overall and per label, and in which order they
// start.
class Probe {
  public:
    // The counts rise and the start is recorded under one lock, so started() lists starts in the
    // order enter was reached and no rise escapes the peak. Two overlapping searches make
    // running_["search"] 2 and peak_["search"] 2.
    void enter(const std::string& label) {
        std::lock_guard lock(mutex_);
        peak_[label] = std::max(peak_[label], ++running_[label]);
        peak_total_ = std::max(peak_total_, ++running_total_);
        started_.push_back(label);
        ++invocations_[label];
    }
    // Peaks and invocation counts are left alone here, so they remain a record of the whole run.
    void leave(const std::string& label) {
        std::lock_guard lock(mutex_);
        --running_[label];
        --running_total_;
    }
    int running_total() const {
        std::lock_guard lock(mutex_);
        return running_total_;
    }
    int peak(const std::string& label) const { return read(peak_, label); }
    int invocations(const std::string& label) const { return read(invocations_, label); }
    int peak_total() const {
        std::lock_guard lock(mutex_);
        return peak_total_;
    }
    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    // A label never entered reads as 0 through find, instead of being inserted by operator[].
    int read(const std::map<std::string, int>& counts, const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto found = counts.find(label);
        return found == counts.end() ? 0 : found->second;
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> running_, peak_, invocations_;
    int running_total_ = 0;
    int peak_total_ = 0;
    std::vector<std::string> started_;
};

using ToolBody = std::function<asio::awaitable<std::string>(const ToolCall&)>;

// A tool that holds its turn on a timer, so waiting for it holds no thread, and answers with
// its arguments. Runs are labelled by tool name.
ToolBody timed_tool(Probe& probe, std::chrono::milliseconds hold = kHold) {
    // probe is captured by reference, so the Probe must outlive every call made with this body.
    // The timer wait suspends the coroutine without blocking a pool thread, so even a one-thread
    // pool can hold several calls at once.
    return [&probe, hold](const ToolCall& call) -> asio::awaitable<std::string> {
        probe.enter(call.name);
        asio::steady_timer timer(co_await asio::this_coro::executor, hold);
        co_await timer.async_wait(asio::use_awaitable);
        probe.leave(call.name);
        co_return call.arguments;
    };
}

// run_at_once fills exactly one of the two: the result on success, the exception otherwise.
struct Outcome {
    std::optional<std::string> result;
    std::exception_ptr error;
};

// Issues the calls at once, each through controller.execute(), on a pool of `threads`
// threads; with one thread the calls arrive in the order given. Outcomes come in call order.
std::vector<Outcome> run_at_once(const ToolExecutionController& controller,
                                 const std::vector<ToolCall>& calls, const ToolBody& tool,
                                 std::size_t threads = 4) {
    // The pool is local; join at the end waits for every spawned coroutine before the pool and the
    // tool body it refers to go away.
    asio::thread_pool pool(threads);
    std::vector<std::future<std::string>> futures;
    for (const auto& each : calls) {
        // The call is copied into the lambda so it does not refer to the loop variable; tool is
        // taken by reference and lives as long as run_at_once.
        auto invoke = [&tool, each] { return tool(each); };
        // Nothing waits between spawns, so all the calls are in flight together and the controller
        // sees them arrive back to back.
        futures.push_back(asio::co_spawn(pool, controller.execute(each, invoke), asio::use_future));
    }
    std::vector<Outcome> outcomes;
    for (auto& future : futures) {
        // Each future gets up to kNeverEnds. On a hang, the pool is stopped and only the outcomes
        // gathered so far come back, which makes the test's later counts fail too.
        if (future.wait_for(kNeverEnds) != std::future_status::ready) {
            ADD_FAILURE() << "a tool call never finished";
            pool.stop();
            return outcomes;
        }
        // get rethrows the call's exception, which is kept as an exception_ptr so a test can check
        // its type and text afterwards.
        try {
            outcomes.push_back({future.get(), nullptr});
        } catch (...) {
            outcomes.push_back({std::nullopt, std::current_exception()});
        }
    }
    pool.join();
    return outcomes;
}

// Returns the exception's what() text. It returns an empty string when the outcome has no error or
// its error is not a std::exception.
std::string error_text(const Outcome& outcome) {
    try {
        if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Counts outcomes whose error is an Error or derives from it; results and errors of any other type
// do not count.
template <class Error>
int count_errors(const std::vector<Outcome>& outcomes) {
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const auto& each) {
        try {
            if (each.error) std::rethrow_exception(each.error);
        } catch (const Error&) {
            return true;
        } catch (...) {
        }
        return false;
    }));
}

int count_results(const std::vector<Outcome>& outcomes) {
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const auto& each) {
        return each.result.has_value();
    }));
}

// The calls share name and id and differ only in arguments {"n":0}, {"n":1} and so on, which the
// timed tool echoes back so each outcome can be traced to its call.
std::vector<ToolCall> repeated(const std::string& name, int count) {
    std::vector<ToolCall> calls;
    for (int index = 0; index < count; ++index) {
        calls.push_back(call(name, "{\"n\":" + std::to_string(index) + "}"));
    }
    return calls;
}

std::shared_ptr<ToolExecutionPolicyRegistry> registry_with(const std::string& tool,
                                                           const ToolExecutionPolicy& policy) {
    auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
    registry->upsert(tool, policy);
    return registry;
}

// The controller keeps the registry's shared_ptr, so later upserts into that registry and other
// controllers on it reach this one.
ToolExecutionController controller_on(std::shared_ptr<ToolExecutionPolicyRegistry> registry) {
    return ToolExecutionController(ToolExecutionControllerConfig{std::move(registry)});
}

// With no registry, each tool is keyed-exclusive on its own resource: four searches and four
// fetches each peak at one, two running in total.
TEST(ToolExecutionController, ByDefaultRepeatedCallsOfOneToolSerialiseAndOtherToolsOverlap) {
    ToolExecutionController controller;
    Probe probe;
    auto calls = repeated("search", 4);
    auto more = repeated("fetch", 4);
    calls.insert(calls.end(), more.begin(), more.end());
    auto outcomes = run_at_once(controller, calls, timed_tool(probe));
    EXPECT_EQ(count_results(outcomes), 8);
    EXPECT_EQ(probe.peak("search"), 1);
    EXPECT_EQ(probe.peak("fetch"), 1);
    EXPECT_EQ(probe.peak_total(), 2);
}

TEST(ToolExecutionController, ReentrantCallsAllRunAtOnce) {
    auto controller = controller_on(registry_with("search", policy(ToolConcurrency::Reentrant)));
    Probe probe;
    // Six 100 ms holds on four threads still reach peak 6, since the timer wait frees the thread
    // for the next call.
    auto outcomes = run_at_once(controller, repeated("search", 6), timed_tool(probe, 100ms));
    EXPECT_EQ(count_results(outcomes), 6);
    EXPECT_EQ(probe.peak("search"), 6);
}

TEST(ToolExecutionController, CapacityLetsThatManyCallsRunAtOnce) {
    auto controller = controller_on(registry_with("search", policy(ToolConcurrency::Capacity, 3)));
    Probe probe;
    // Nine calls under capacity 3 run at most three at a time.
    auto outcomes = run_at_once(controller, repeated("search", 9), timed_tool(probe));
    EXPECT_EQ(count_results(outcomes), 9);
    EXPECT_EQ(probe.peak("search"), 3);
}

// Results come back to the call that made them, whatever order the calls ran in.
TEST(ToolExecutionController, EachCallGetsItsOwnResult) {
    auto controller = controller_on(registry_with("search", policy(ToolConcurrency::Capacity, 2)));
    Probe probe;
    auto calls = repeated("search", 5);
    auto outcomes = run_at_once(controller, calls, timed_tool(probe));
    ASSERT_EQ(outcomes.size(), calls.size());
    // The timed tool answers with its call's arguments, so outcome i must be {"n":i} whatever
    // order the calls finished in.
    for (std::size_t index = 0; index < calls.size(); ++index) {
        EXPECT_EQ(outcomes[index].result, calls[index].arguments);
    }
}

TEST(ToolExecutionController, ToolsWhoseTemplatesNameOneResourceShareItsLimit) {
    auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
    auto shared = policy(ToolConcurrency::KeyedExclusive);
    // Both tools resolve to the fixed key "service:github", so six calls of two different tools
    // share one exclusive slot and the total peak is 1.
    shared.resource_key_template = "service:github";
    registry->upsert("list_issues", shared);
    registry->upsert("create_issue", shared);
    Probe probe;
    auto calls = repeated("list_issues", 3);
    auto more = repeated("create_issue", 3);
    calls.insert(calls.end(), more.begin(), more.end());
    run_at_once(controller_on(registry), calls, timed_tool(probe));
    EXPECT_EQ(probe.peak_total(), 1);
}

// A call that waits for a resource is not overtaken by a later call that would fit beside
// what runs: here a keyed-exclusive "bulk" waits for one "ping", and the next "ping" waits
// behind it although the resource has room for three pings.
TEST(ToolExecutionController, NoCallOvertakesAnEarlierOneWaitingForItsResource) {
    auto bulk = policy(ToolConcurrency::KeyedExclusive);
    auto ping = policy(ToolConcurrency::Capacity, 3);
    // Both policies name one resource, so a capacity-3 ping and a keyed-exclusive bulk compete for
    // the same slot.
    bulk.resource_key_template = ping.resource_key_template = "service:x";
    auto registry = registry_with("bulk", bulk);
    registry->upsert("ping", ping);
    Probe probe;
    // One pool thread makes the calls arrive in the listed order: the first ping runs, bulk waits
    // for it, and the second ping queues behind bulk although it would fit.
    run_at_once(controller_on(registry), {call("ping"), call("bulk"), call("ping")},
                timed_tool(probe), 1);
    const std::vector<std::string> expected{"ping", "bulk", "ping"};
    EXPECT_EQ(probe.started(), expected);
    EXPECT_EQ(probe.peak_total(), 1);
}

// Reads run around an Exclusive migration: the migration waits for the reads that came
// before it, then runs alone; reads that came after it start only once it is done.
TEST(ToolExecutionController, AnExclusiveCallRunsAloneAndIsNotOvertaken) {
    // Reads and the migration resolve to different default keys, "tool:read" and "tool:migrate",
    // yet the migration still runs with nothing else beside it.
    auto registry = registry_with("read", policy(ToolConcurrency::Reentrant));
    registry->upsert("migrate", policy(ToolConcurrency::Exclusive));
    Probe probe;
    int running_beside_migration = -1;
    ToolBody tool = [&](const ToolCall& each) -> asio::awaitable<std::string> {
        probe.enter(each.name);
        // running_total includes the migration itself, hence the minus one; the test expects 0
        // other calls at that moment.
        if (each.name == "migrate") running_beside_migration = probe.running_total() - 1;
        asio::steady_timer timer(co_await asio::this_coro::executor, kHold);
        co_await timer.async_wait(asio::use_awaitable);
        probe.leave(each.name);
        co_return each.arguments;
    };
    auto calls = repeated("read", 3);
    calls.push_back(call("migrate"));
    auto later = repeated("read", 3);
    calls.insert(calls.end(), later.begin(), later.end());
    // One thread keeps the arrival order: three reads, the migration, then three more reads.
    auto outcomes = run_at_once(controller_on(registry), calls, tool, 1);
    EXPECT_EQ(count_results(outcomes), 7);
    EXPECT_EQ(running_beside_migration, 0);
    const std::vector<std::string> expected{"read", "read", "read", "migrate",
                                            "read", "read", "read"};
    EXPECT_EQ(probe.started(), expected);
    EXPECT_EQ(probe.peak("read"), 3);
}

TEST(ToolExecutionController, IdenticalSingleFlightCallsShareOneExecution) {
    auto controller =
        controller_on(registry_with("search", policy(ToolConcurrency::SingleFlight, 2)));
    Probe probe;
    // Five identical "cats" calls and one "dogs" call on one thread; the cats calls share one
    // execution, so the tool runs twice in all.
    std::vector<ToolCall> calls(5, call("search", "{\"q\":\"cats\"}"));
    calls.push_back(call("search", "{\"q\":\"dogs\"}"));
    auto outcomes = run_at_once(controller, calls, timed_tool(probe, 100ms), 1);
    ASSERT_EQ(count_results(outcomes), 6);
    for (int index = 0; index < 5; ++index) EXPECT_EQ(outcomes[index].result, "{\"q\":\"cats\"}");
    EXPECT_EQ(outcomes[5].result, "{\"q\":\"dogs\"}");
    EXPECT_EQ(probe.invocations("search"), 2);
}

// A failure is never handed on: the calls that followed a failing one run on their own.
TEST(ToolExecutionController, SingleFlightFollowersOfAFailedCallRunThemselves) {
    auto controller = controller_on(registry_with("search", policy(ToolConcurrency::SingleFlight)));
    std::atomic<int> invocations = 0;
    // Only the first invocation throws; every later one echoes its arguments.
    ToolBody fails_first = [&](const ToolCall& each) -> asio::awaitable<std::string> {
        const int number = ++invocations;
        asio::steady_timer timer(co_await asio::this_coro::executor, kHold);
        co_await timer.async_wait(asio::use_awaitable);
        if (number == 1) throw std::runtime_error("search backend is down");
        co_return each.arguments;
    };
    auto outcomes =
        run_at_once(controller, std::vector<ToolCall>(3, call("search")), fails_first, 1);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(error_text(outcomes[0]), "search backend is down");
    EXPECT_EQ(outcomes[1].result, "{}");
    EXPECT_EQ(outcomes[2].result, "{}");
    EXPECT_EQ(invocations, 2);  // the second call led again; the third followed it
}

TEST(ToolExecutionController, CallsBeyondMaxPendingAreRefusedAtOnce) {
    auto controller =
        controller_on(registry_with("search", policy(ToolConcurrency::KeyedExclusive, 1, 2)));
    Probe probe;
    auto outcomes = run_at_once(controller, repeated("search", 5), timed_tool(probe), 1);
    EXPECT_EQ(count_results(outcomes), 3);  // one ran at once, two waited
    EXPECT_EQ(count_errors<ToolCallRefused>(outcomes), 2);
    EXPECT_EQ(probe.invocations("search"), 3);
    EXPECT_EQ(error_text(outcomes[3]),
              "Tool \"search\" was refused: resource \"tool:search\" is busy and 2 calls already "
              "wait for it (max_pending 2)");
}

TEST(ToolExecutionController, WithMaxPendingZeroABusyToolRefusesEveryOtherCall) {
    auto controller =
        controller_on(registry_with("search", policy(ToolConcurrency::KeyedExclusive, 1, 0)));
    Probe probe;
    auto outcomes = run_at_once(controller, repeated("search", 3), timed_tool(probe), 1);
    EXPECT_EQ(count_results(outcomes), 1);
    EXPECT_EQ(count_errors<ToolCallRefused>(outcomes), 2);
}

TEST(ToolExecutionController, ExternalLimitedCallsBeyondCapacityAreRefusedInsteadOfWaiting) {
    auto controller =
        controller_on(registry_with("geocode", policy(ToolConcurrency::ExternalLimited, 2)));
    Probe probe;
    auto outcomes = run_at_once(controller, repeated("geocode", 4), timed_tool(probe), 1);
    EXPECT_EQ(count_results(outcomes), 2);
    EXPECT_EQ(count_errors<ToolCallRefused>(outcomes), 2);
    EXPECT_EQ(error_text(outcomes[2]),
              "Tool \"geocode\" was refused: resource \"tool:geocode\" is at its limit of 2 "
              "concurrent calls");
    EXPECT_EQ(probe.peak("geocode"), 2);
}

// Every engine serving a controller on one registry shares its limits; separate registries
// keep separate limits.
TEST(ToolExecutionController, ControllersOnOneRegistryShareItsLimits) {
    auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
    auto first = controller_on(registry);
    auto second = controller_on(registry);
    ToolExecutionController unrelated;
    Probe probe;
    ToolBody tool = timed_tool(probe, 50ms);
    // Each batch of two searches runs on its own std::async thread, so the two controllers'
    // batches are issued concurrently.
    auto through = [&](const ToolExecutionController& controller) {
        return std::async(std::launch::async,
                          [&] { return run_at_once(controller, repeated("search", 2), tool); });
    };
    auto on_first = through(first);
    auto on_second = through(second);
    on_first.wait();
    on_second.wait();
    // first and second share a registry, so four searches through both never overlap.
    EXPECT_EQ(probe.peak("search"), 1);
    auto again_on_first = through(first);
    auto on_unrelated = through(unrelated);
    again_on_first.wait();
    on_unrelated.wait();
    // The default-built controller keeps limits of its own, so one of its searches can run beside
    // one of first's, peak 2.
    EXPECT_EQ(probe.peak("search"), 2);
}

TEST(ToolExecutionController, APolicyChangedInTheRegistryHoldsForLaterCalls) {
    auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
    auto controller = controller_on(registry);
    Probe serialised, widened;
    run_at_once(controller, repeated("search", 3), timed_tool(serialised, 50ms));
    // The upsert between batches takes effect for the second batch only: serialised peaks at 1,
    // widened at 3.
    registry->upsert("search", policy(ToolConcurrency::Reentrant));
    run_at_once(controller, repeated("search", 3), timed_tool(widened, 50ms));
    EXPECT_EQ(serialised.peak("search"), 1);
    EXPECT_EQ(widened.peak("search"), 3);
}

TEST(ToolExecutionController, AWaitingCallStoppedByItsTokenIsCancelledAndTheNextOneRuns) {
    ToolExecutionController controller;
    Probe probe;
    ToolBody tool = timed_tool(probe, 100ms);
    asio::thread_pool pool(2);
    std::stop_source first_stop, second_stop;
    // start captures tool, pool and controller by reference; all three outlive the futures, which
    // are all waited on before pool.join.
    auto start = [&](const ToolCall& each, std::stop_token stop) {
        return asio::co_spawn(pool,
                              controller.execute(
                                  each, [&tool, each] { return tool(each); }, stop),
                              asio::use_future);
    };
    auto running = start(call("search", "1"), first_stop.get_token());
    // The sleeps fix the order: "1" is running under the default keyed-exclusive policy before "2"
    // and "3" are queued behind it.
    std::this_thread::sleep_for(20ms);  // "1" is running
    auto stopped = start(call("search", "2"), second_stop.get_token());
    auto next = start(call("search", "3"), {});
    std::this_thread::sleep_for(20ms);  // "2" and "3" wait
    // Stopping only the waiting "2" takes it out of the queue; "1" keeps running and "3" runs
    // after it, so the tool is invoked twice.
    second_stop.request_stop();
    ASSERT_EQ(stopped.wait_for(kNeverEnds), std::future_status::ready);
    EXPECT_THROW(stopped.get(), ToolCallCancelled);
    EXPECT_EQ(probe.running_total(), 1);  // "1" is untouched
    EXPECT_EQ(running.get(), "1");
    EXPECT_EQ(next.get(), "3");
    EXPECT_EQ(probe.invocations("search"), 2);
    pool.join();
}

TEST(ToolExecutionController, ACallWhoseTokenIsAlreadyStoppedNeverRuns) {
    ToolExecutionController controller;
    Probe probe;
    ToolBody tool = timed_tool(probe);
    std::stop_source stop;
    // The token is stopped before execute is spawned, so the call is cancelled without the tool
    // ever being invoked.
    stop.request_stop();
    asio::thread_pool pool(1);
    auto each = call("search");
    auto future = asio::co_spawn(pool,
                                 controller.execute(
                                     each, [&tool, each] { return tool(each); }, stop.get_token()),
                                 asio::use_future);
    EXPECT_THROW(future.get(), ToolCallCancelled);
    EXPECT_EQ(probe.invocations("search"), 0);
    pool.join();
}

// Tools that block their threads, on many threads, under every contract at once: no limit is
// ever exceeded, and no call is lost.
TEST(ToolExecutionController, LimitsHoldUnderManyThreads) {
    auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
    registry->upsert("keyed", policy(ToolConcurrency::KeyedExclusive));
    registry->upsert("pooled", policy(ToolConcurrency::Capacity, 3));
    registry->upsert("shared", policy(ToolConcurrency::SingleFlight, 2));
    registry->upsert("free", policy(ToolConcurrency::Reentrant));
    registry->upsert("alone", policy(ToolConcurrency::Exclusive));
    auto controller = controller_on(registry);
    Probe probe;
    std::atomic<int> exclusive_violations = 0;
    // This body blocks its thread with sleep_for instead of a timer, so the limits are tested
    // while pool threads are really occupied. The exclusive check runs before and after the sleep,
    // to catch a call admitted during it.
    ToolBody blocking = [&](const ToolCall& each) -> asio::awaitable<std::string> {
        probe.enter(each.name);
        if (each.name == "alone" && probe.running_total() != 1) ++exclusive_violations;
        std::this_thread::sleep_for(1ms);
        if (each.name == "alone" && probe.running_total() != 1) ++exclusive_violations;
        probe.leave(each.name);
        co_return each.arguments;
    };
    const std::vector<std::string> tools{"keyed", "pooled", "shared", "free", "alone"};
    // A fixed seed gives the same 300 calls on every run; each argument is one of three values, so
    // some "shared" calls are identical.
    std::mt19937 random(17);
    std::vector<ToolCall> calls;
    for (int index = 0; index < 300; ++index) {
        calls.push_back(call(tools[random() % tools.size()], std::to_string(random() % 3)));
    }
    // Eight threads issue the calls in parallel, so arrival order varies from run to run.
    auto outcomes = run_at_once(controller, calls, blocking, 8);
    EXPECT_EQ(count_results(outcomes), 300);
    EXPECT_EQ(probe.peak("keyed"), 1);
    // pooled and shared are checked as upper bounds only, since random arrival may never fill
    // them.
    EXPECT_LE(probe.peak("pooled"), 3);
    EXPECT_LE(probe.peak("shared"), 2);
    EXPECT_EQ(probe.peak("alone"), 1);
    EXPECT_EQ(exclusive_violations, 0);
}

TEST(ToolExecutionController, EnginesWithoutAControllerShareTheProcessDefault) {
    auto controller = ToolExecutionController::process_default();
    // Two process_default calls return the same controller, compared by pointer, and its registry
    // resolves an unregistered name to KeyedExclusive.
    EXPECT_EQ(controller, ToolExecutionController::process_default());
    EXPECT_EQ(controller->policies()->resolve("anything").concurrency,
              ToolConcurrency::KeyedExclusive);
}

TEST(ToolExecutionPolicy, TheResourceKeyNamesTheToolWhereverTheTemplateSaysSo) {
    ToolExecutionPolicy policy;
    // The default template yields "tool:" plus the name. Every {tool} in a template is replaced,
    // and a template without {tool} gives every tool the same key.
    EXPECT_EQ(policy.resource_key("search"), "tool:search");
    policy.resource_key_template = "{tool}@{tool}";
    EXPECT_EQ(policy.resource_key("a"), "a@a");
    policy.resource_key_template = "service:github";
    EXPECT_EQ(policy.resource_key("list_issues"), "service:github");
}

}  // namespace
