// The built-in "tool_dispatch" node: which calls it answers, how failures become tool messages,
// how calls overlap under the run's tool execution controller, and cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/tool_execution_controller.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

using namespace std::chrono_literals;
using brindlax::Tool;

// Counters shared by every tool of one Dispatch; the counters are atomics so that calls running at
// once can update them without a lock.
struct ToolStats {
    std::atomic<int> calls = 0;
    std::atomic<int> active = 0;
    // The largest number of slow calls seen running together; it only grows, so tests reset it to
    // 0 before measuring a second run.
    std::atomic<int> peak = 0;
    std::shared_ptr<CancelToken> context_token;  // what a contextual tool was handed
};

// Every behaviour a test needs, chosen by name:
//   "echo":    answers with the arguments it got;
//   "boom":    throws std::runtime_error("kaboom");
//   "cancel":  cancels `token`, then answers;
//   "slow", "slow2": wait 20 ms on a timer, without holding the thread, and count overlapping
//              calls;
//   "context": a contextual tool that keeps the cancel token it is handed.
class TestTool : public Tool, public brindlax::ContextualAsyncTool {
  public:
    TestTool(std::string name, std::shared_ptr<ToolStats> stats,
             std::shared_ptr<CancelToken> token = nullptr)
        : name_(std::move(name)), stats_(std::move(stats)), token_(std::move(token)) {}

    brindlax::ChatTool get_definition() const override { return {name_, "", json::object()}; }
    std::string get_name() const override { return name_; }

    // The synchronous path every non-slow behaviour takes. It counts the call first, so a "boom"
    // call that throws is still counted. Any other name echoes its arguments re-dumped as compact
    // JSON: {"q": 1} comes back as {"q":1}, as the first test expects.
    std::string execute(const json& arguments) override {
        ++stats_->calls;
        if (name_ == "boom") throw std::runtime_error("kaboom");
        if (name_ == "cancel") token_->cancel();
        return arguments.dump();
    }

    // rfind at position 0 is a prefix test, so both "slow" and "slow2" take the timer path and
    // everything else falls back to execute. active rises before the wait and falls after it, so
    // peak records how many slow calls overlapped: 2 for slow with slow2, 1 when one tool's calls
    // take turns.
    asio::awaitable<std::string> execute_async(const json& arguments) override {
        if (name_.rfind("slow", 0) != 0) co_return execute(arguments);
        ++stats_->calls;
        const int now = ++stats_->active;
        stats_->peak = std::max(stats_->peak.load(), now);
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        --stats_->active;
        co_return "slept";
    }

    // Dispatch calls this for contextual tools; only "context" keeps the token, then every name
    // goes on through execute_async, so it counts and overlaps like the others.
    asio::awaitable<std::string> execute_async_with_context(
        const json& arguments, brindlax::ToolExecutionContext context) override {
        if (name_ == "context") stats_->context_token = context.cancel_token;
        co_return co_await execute_async(arguments);
    }

  private:
    std::string name_;
    std::shared_ptr<ToolStats> stats_;
    std::shared_ptr<CancelToken> token_;
};

// A tool that is not contextual, so dispatch awaits its execute_async.
class PlainTool : public Tool {
  public:
    explicit PlainTool(std::shared_ptr<ToolStats> stats) : stats_(std::move(stats)) {}
    brindlax::ChatTool get_definition() const override { return {"plain", "", json::object()}; }
    std::string get_name() const override { return "plain"; }
    std::string execute(const json&) override {
        ++stats_->calls;
        return "plain";
    }

  private:
    std::shared_ptr<ToolStats> stats_;
};

// One tool_dispatch graph over seven tools sharing one stats block and one cancel token; each test
// builds its own Dispatch so counters and the token's cancelled state never carry over between
// tests.
struct Dispatch {
    std::shared_ptr<ToolStats> stats = std::make_shared<ToolStats>();
    std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
    std::unique_ptr<GraphEngine> engine;

    Dispatch() {
        std::vector<std::unique_ptr<Tool>> tools;
        for (const char* name : {"echo", "boom", "cancel", "slow", "slow2", "context"})
            tools.push_back(std::make_unique<TestTool>(name, stats, token));
        tools.push_back(std::make_unique<PlainTool>(stats));
        NodeContext context;
        context.tools = ToolSet(std::move(tools));
        // A single node reached from __start__, with messages appended, so the output is the input
        // turn followed by whatever the node wrote.
        engine = GraphEngine::compile(
            {{"channels", {{"messages", {{"reducer", "append"}, {"default", json::array()}}}}},
             {"nodes", {{"tools", {{"type", "tool_dispatch"}}}}},
             {"edges", {{{"from", "__start__"}, {"to", "tools"}}}}},
            context);
    }

    // The tool messages written for an assistant turn with these calls (name, arguments).
    json answer(const std::vector<std::pair<std::string, std::string>>& calls) {
        // Call ids are call-0, call-1 and so on by position, which lets the tests match answers to
        // calls by index.
        json assistant = {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array()}};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            assistant["tool_calls"].push_back({{"id", "call-" + std::to_string(i)},
                                               {"name", calls[i].first},
                                               {"arguments", calls[i].second}});
        }
        RunConfig config = run_config("", {{"messages", json::array({assistant})}});
        // The run's token is the one the "cancel" tool cancels and the one the "context" tool is
        // handed.
        config.cancel_token = token;
        json messages = engine->run(config).output["messages"];
        // Drops the assistant turn that was the input, leaving only the tool messages the node
        // appended; a run that throws never gets here.
        messages.erase(messages.begin());
        return messages;
    }
};

}  // namespace

TEST(ToolDispatch, AnswersEachCallOfTheLastAssistantTurnInCallOrder) {
    Dispatch dispatch;
    const json answers = dispatch.answer({{"echo", R"({"q": 1})"}, {"plain", "{}"}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], json({{"role", "tool"},
                                {"content", R"({"q":1})"},
                                {"tool_call_id", "call-0"},
                                {"tool_name", "echo"},
                                {"tool_status", "succeeded"}}));
    EXPECT_EQ(answers[1]["content"], "plain");
}

// Each of these last messages leaves no pending call: a user message, an assistant turn without
// tool_calls, and a tool answer. Each passes through unchanged, as does an empty history.
TEST(ToolDispatch, WritesNothingWithoutPendingCalls) {
    Dispatch dispatch;
    for (const json& last : {json({{"role", "user"}, {"content", "hi"}}),
                             json({{"role", "assistant"}, {"content", "done"}}),
                             json({{"role", "tool"}, {"content", "42"}, {"tool_call_id", "c"}})}) {
        RunResult result =
            dispatch.engine->run(run_config("", {{"messages", json::array({last})}}));
        EXPECT_EQ(result.output["messages"], json::array({last}));
    }
    EXPECT_EQ(dispatch.engine->run(run_config("")).output["messages"], json::array());
}

// Three failure paths: an unknown tool, arguments that do not parse, and a tool that throws while
// running. Only the throw is marked effect-uncertain. The fourth call succeeds, showing that one
// failure does not stop the calls after it.
TEST(ToolDispatch, FailuresBecomeToolMessages) {
    Dispatch dispatch;
    const json answers =
        dispatch.answer({{"teleport", "{}"}, {"echo", "{not json"}, {"boom", "{}"}, {"echo", "7"}});
    ASSERT_EQ(answers.size(), 4u);
    for (int i : {0, 1, 2}) EXPECT_EQ(answers[i]["tool_status"], "failed") << i;
    EXPECT_EQ(answers[0]["content"], "Unknown tool \"teleport\"");
    EXPECT_EQ(answers[0]["tool_name"], "teleport");
    EXPECT_EQ(answers[1]["content"].get<std::string>().rfind(
                  "The arguments of tool \"echo\" are not JSON: ", 0),
              0u);
    EXPECT_FALSE(answers[1].contains("tool_effect_uncertain"));
    EXPECT_EQ(answers[2]["content"], "Tool \"boom\" failed: kaboom");
    EXPECT_EQ(answers[2]["tool_effect_uncertain"], true);
    EXPECT_EQ(answers[3]["tool_status"], "succeeded");
}

// Two separate Dispatch objects, so each peak is measured from zero.
TEST(ToolDispatch, CallsOfDifferentToolsOverlapWhileOneToolsCallsTakeTurns) {
    Dispatch distinct;
    distinct.answer({{"slow", "{}"}, {"slow2", "{}"}});
    EXPECT_EQ(distinct.stats->peak, 2);
    Dispatch same;
    EXPECT_EQ(same.answer({{"slow", "{}"}, {"slow", "{}"}, {"slow", "{}"}}).size(), 3u);
    EXPECT_EQ(same.stats->peak, 1);  // the process default keeps one tool's calls apart
}

// Builds a controller whose own registry gives "slow" the chosen concurrency; the other tools are
// not registered in it.
std::shared_ptr<brindlax::ToolExecutionController> controller(
    brindlax::ToolConcurrency concurrency) {
    auto registry = std::make_shared<brindlax::ToolExecutionPolicyRegistry>();
    brindlax::ToolExecutionPolicy policy;
    policy.concurrency = concurrency;
    registry->upsert("slow", policy);
    return std::make_shared<brindlax::ToolExecutionController>(
        brindlax::ToolExecutionControllerConfig{registry});
}

// Under Reentrant the four slow calls all overlap, reaching peak 4.
TEST(ToolDispatch, TheInstalledControllersPoliciesDecide) {
    Dispatch dispatch;
    dispatch.engine->set_tool_execution_controller(
        controller(brindlax::ToolConcurrency::Reentrant));
    dispatch.answer({{"slow", "{}"}, {"slow", "{}"}, {"slow", "{}"}, {"slow", "{}"}});
    EXPECT_EQ(dispatch.stats->peak, 4);

    dispatch.engine->set_tool_execution_controller(nullptr);  // the process default again
    // peak keeps the maximum from the run before, so it is zeroed by hand.
    dispatch.stats->peak = 0;
    dispatch.answer({{"slow", "{}"}, {"slow", "{}"}});
    EXPECT_EQ(dispatch.stats->peak, 1);
}

TEST(ToolDispatch, ARefusedCallIsAnsweredAsRetryable) {
    Dispatch dispatch;
    // One call at a time, and the service turns the rest away instead of queueing them.
    dispatch.engine->set_tool_execution_controller(
        controller(brindlax::ToolConcurrency::ExternalLimited));
    // The second call is turned away before it runs, so calls stays at 1 and its message is
    // retryable but not effect-uncertain.
    const json answers = dispatch.answer({{"slow", "{}"}, {"slow", "{}"}});
    EXPECT_EQ(answers[0]["tool_status"], "succeeded");
    EXPECT_EQ(answers[1]["tool_status"], "failed");
    EXPECT_EQ(answers[1]["tool_retryable"], true);
    EXPECT_FALSE(answers[1].contains("tool_effect_uncertain"));
    EXPECT_NE(answers[1]["content"].get<std::string>().find("was refused"), std::string::npos);
    EXPECT_EQ(dispatch.stats->calls, 1);
}

// shared_ptr equality shows the tool was handed the very token object the run was given.
TEST(ToolDispatch, AContextualToolReceivesTheRunsCancelToken) {
    Dispatch dispatch;
    dispatch.answer({{"context", "{}"}});
    EXPECT_EQ(dispatch.stats->context_token, dispatch.token);
}

// Comparing use_count before and after shows no copy of the token outlives the run once the tool's
// stored copy is reset.
TEST(ToolDispatch, ContextualCallsLeaveTheRunsCancelTokenOwnedAsBefore) {
    Dispatch dispatch;
    const long owners = dispatch.token.use_count();
    dispatch.answer({{"echo", "{}"}, {"context", "{}"}, {"slow", "{}"}});
    dispatch.stats->context_token.reset();
    EXPECT_EQ(dispatch.token.use_count(), owners);
}

// "cancel" is counted and then cancels the token; "echo" never increments calls, and the node
// throws CancelledException instead of returning tool messages.
TEST(ToolDispatch, ACancelledRunFailsTheNodeOnceEveryCallHasEnded) {
    Dispatch dispatch;
    // The first call cancels the run; the second has not been admitted yet and never runs.
    EXPECT_THROW(dispatch.answer({{"cancel", "{}"}, {"echo", "{}"}}), CancelledException);
    EXPECT_EQ(dispatch.stats->calls, 1);
}
