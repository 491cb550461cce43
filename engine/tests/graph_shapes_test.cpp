// Graph shapes and the final state each one runs to.

#include <gtest/gtest.h>

#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

// One graph case: its nodes and edges, the run input, the step limit and the channels the run must
// end with.
struct Shape {
    const char* name;
    const char* nodes_and_edges;  // the definition, without "channels"
    json input;
    // Values below 50 mark the step-limit cases, which the test expects to end with
    // RunStatus::StepLimit.
    std::int32_t max_steps;
    const char* expected;  // the channels the run must end with (others are not checked)
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class GraphShapes : public ::testing::TestWithParam<Shape> {};

// Worked results: parallel writes 2 and 5 on an input total of 10 give 17, and an input total of
// 41 plus a write of 1 gives 42 with "input" logged before "a"; a goto to c skips the static edge
// to b; a send fan-out ends with "item" null; and a limit of 3 steps on a self-loop logs spin
// three times and sets the _brindlax marker.
const Shape kShapes[] = {
    {"Chain", R"({
        "nodes": {"a": {"type": "scripted"}, "b": {"type": "scripted"}, "c": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"},
                  {"from": "c", "to": "__end__"}]})",
     json::object(), 50, R"({"log": ["a", "b", "c"]})"},

    {"ParallelBranchesMergeThroughTheirReducers",
     R"({
        "nodes": {"a": {"type": "scripted", "config": {"writes": {"total": 2}}},
                  "b": {"type": "scripted", "config": {"writes": {"total": 5}}},
                  "c": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": "a", "to": "c"}, {"from": "b", "to": "c"}]})",
     {{"total", 10}},
     50,
     R"({"log": ["a", "b", "c"], "total": 17})"},

    {"ConditionalRouting", R"({
        "nodes": {"classify": {"type": "scripted", "config": {"writes": {"route": "billing"}}},
                  "billing": {"type": "scripted"}, "other": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "classify"},
                  {"from": "classify", "condition": "route_channel",
                   "routes": {"billing": "billing", "other": "other"}}]})",
     json::object(), 50, R"({"log": ["classify", "billing"], "route": "billing"})"},

    {"ConditionalLoopUntilDone", R"({
        "nodes": {"tick": {"type": "counter"}, "after": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "tick"},
                  {"from": "tick", "condition": "until_three", "routes": {"again": "tick", "done": "after"}}]})",
     json::object(), 50, R"({"log": ["tick", "tick", "tick", "after"], "count": 3})"},

    {"SendFanOutRunsOneTaskPerSend", R"({
        "nodes": {"split": {"type": "scripted", "config": {"sends": [
                      {"to": "square", "input": {"item": 1}}, {"to": "square", "input": {"item": 2}},
                      {"to": "square", "input": {"item": 3}}]}},
                  "square": {"type": "square"}, "collect": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "square", "to": "collect"}]})",
     json::object(), 50, R"({"log": ["split", "collect"], "results": [1, 4, 9], "item": null})"},

    {"BarrierWaitsForEverySource", R"({
        "nodes": {"a": {"type": "scripted"}, "b": {"type": "scripted"}, "slow": {"type": "scripted"},
                  "join": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}, {"from": "a", "to": "slow"},
                  {"from": ["b", "slow"], "to": "join"}]})",
     json::object(), 50, R"({"log": ["a", "b", "slow", "join"]})"},

    {"CommandGoesToItsNodeAndWritesItsUpdates", R"({
        "nodes": {"a": {"type": "scripted", "config": {"goto": "c", "updates": {"x": "from a"}}},
                  "b": {"type": "scripted"}, "c": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})",
     json::object(), 50, R"({"log": ["a", "c"], "x": "from a"})"},

    {"CommandToEndStopsTheBranch", R"({
        "nodes": {"a": {"type": "scripted", "config": {"goto": "__end__"}}, "b": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})",
     json::object(), 50, R"({"log": ["a"]})"},

    {"StepLimitEndsTheRunWithItsMarker", R"({
        "nodes": {"spin": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "spin"}, {"from": "spin", "to": "spin"}]})",
     json::object(), 3,
     R"({"log": ["spin", "spin", "spin"], "_brindlax": {"max_steps_exhausted": true}})"},

    {"InputIsWrittenThroughTheReducers",
     R"({
        "nodes": {"a": {"type": "scripted", "config": {"writes": {"total": 1}}}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     {{"total", 41}, {"log", "input"}},
     50,
     R"({"log": ["input", "a"], "total": 42})"},
};

// Every case gets the shared test channels, so each case only spells out its nodes and edges.
TEST_P(GraphShapes, RunToTheirFinalState) {
    const Shape& shape = GetParam();
    json definition = json::parse(shape.nodes_and_edges);
    definition["channels"] = test_channels();
    auto engine = build_engine(definition);

    RunConfig config = run_config("", shape.input);
    config.max_steps = shape.max_steps;
    const RunResult result = engine->run(config);

    EXPECT_FALSE(result.interrupted);
    const json expected = json::parse(shape.expected);
    // Only the listed channels are checked, and a channel missing from the output compares as
    // null, so an expected null also passes when the channel is absent.
    for (const auto& [channel, value] : expected.items()) {
        EXPECT_EQ(result.output.value(channel, json()), value) << "channel " << channel;
    }
    // A case counts as step-limited exactly when max_steps is below 50, and even then run returns
    // normally rather than throwing.
    EXPECT_EQ(result.max_steps_exhausted(), shape.max_steps < 50);
    EXPECT_EQ(result.status(), shape.max_steps < 50 ? RunStatus::StepLimit : RunStatus::Completed);
}

INSTANTIATE_TEST_SUITE_P(Engine, GraphShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Index 5 is the barrier case: the trace is a, b, slow, join, and without a step limit the output
// carries no _brindlax marker.
TEST(GraphRun, ExecutionTraceListsNodesInTheOrderTheyRan) {
    json definition = json::parse(kShapes[5].nodes_and_edges);
    definition["channels"] = test_channels();
    const RunResult result = build_engine(definition)->run(run_config(""));
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"a", "b", "slow", "join"}));
    EXPECT_FALSE(result.output.contains("_brindlax"));
}

// Writing to the undeclared channel "nope" fails on the first attempt; the NodeExecutionError
// wraps a std::invalid_argument and its message names the channel.
TEST(GraphRun, WritesToUndeclaredChannelsFailTheNode) {
    const json definition = {
        {"channels", test_channels()},
        {"nodes", {{"a", {{"type", "scripted"}, {"config", {{"writes", {{"nope", 1}}}}}}}}},
        {"edges", json::array({{{"from", "__start__"}, {"to", "a"}}})},
    };
    auto engine = build_engine(definition);
    try {
        engine->run(run_config(""));
        FAIL() << "the run should fail";
    } catch (const NodeExecutionError& error) {
        EXPECT_EQ(error.node_name(), "a");
        EXPECT_EQ(error.attempts(), 1);
        EXPECT_THROW(std::rethrow_exception(error.cause()), std::invalid_argument);
        EXPECT_NE(std::string(error.what()).find("'nope'"), std::string::npos);
    }
}

// An input naming an undeclared channel throws std::invalid_argument directly, not wrapped in a
// NodeExecutionError.
TEST(GraphRun, InputNamingAnUndeclaredChannelIsRefused) {
    json definition = json::parse(kShapes[0].nodes_and_edges);
    definition["channels"] = test_channels();
    EXPECT_THROW(build_engine(definition)->run(run_config("", {{"nope", 1}})),
                 std::invalid_argument);
}

// Index 2 is the routing case; changing the written route to "refunds", which is not among its
// routes, fails the run with a message quoting the returned key.
TEST(GraphRun, AConditionReturningAnUnknownRouteFailsTheRun) {
    json definition = json::parse(kShapes[2].nodes_and_edges);
    definition["channels"] = test_channels();
    definition["nodes"]["classify"]["config"]["writes"]["route"] = "refunds";
    try {
        build_engine(definition)->run(run_config(""));
        FAIL() << "the run should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("returned 'refunds'"), std::string::npos)
            << error.what();
    }
}

}  // namespace
