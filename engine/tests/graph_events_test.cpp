// The events a streamed run emits, in order, for each stream mode.

#include <gtest/gtest.h>

#include <mutex>

#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

using Type = GraphEvent::Type;

// One event as "TYPE node", enough to check order and origin.
std::string summary(const GraphEvent& event) {
    // The array is indexed by the enum's numeric value. This relies on `GraphEvent::Type` running
    // from 0 to 5 in exactly this order.
    static const char* names[] = {"NODE_START",    "NODE_END",  "LLM_TOKEN",
                                  "CHANNEL_WRITE", "INTERRUPT", "ERROR"};
    // Graph-wide events carry an empty `node_name`, which gives summaries with a trailing space
    // such as "CHANNEL_WRITE ".
    return std::string(names[static_cast<int>(event.type)]) + " " + event.node_name;
}

// Collects every event passed to the callback, locking each push so the callback may be called
// from more than one thread. `summaries()` and direct reads of `events` take no lock and are meant
// for after `run_stream` returns.
struct Recorder {
    std::mutex mutex;
    std::vector<GraphEvent> events;
    EventCallback callback() {
        return [this](const GraphEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
    }
    std::vector<std::string> summaries() {
        std::vector<std::string> out;
        for (const auto& event : events) out.push_back(summary(event));
        return out;
    }
};

// a streams a token and writes; b writes.
std::unique_ptr<GraphEngine> streaming_chain() {
    // The talker type emits one LLM_TOKEN "Hel" through `input.emit` before returning. Its
    // scripted result writes the node's name to "log", as CarryTheirData shows.
    auto registry = test_registry();
    registry->register_type("talker",
                            function_type([](const std::string& name, const NodeInput& input) {
                                input.emit(GraphEvent{Type::LLM_TOKEN, name, "Hel"});
                                return scripted(name, json::object());
                            }));
    return build_engine(
        {{"channels", test_channels()},
         {"nodes", {{"a", {{"type", "talker"}}}, {"b", {{"type", "scripted"}}}}},
         {"edges", json::parse(R"([{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}])")}},
        registry);
}

struct ModeCase {
    const char* name;
    StreamMode mode;
    std::vector<std::string> expected;
};

class StreamModes : public ::testing::TestWithParam<ModeCase> {};

// Each case builds a fresh engine, so no case can see events or state left over from another.
TEST_P(StreamModes, AdmitTheirEventsInOrder) {
    Recorder recorder;
    RunConfig config = run_config("");
    config.stream_mode = GetParam().mode;
    streaming_chain()->run_stream(config, recorder.callback());
    EXPECT_EQ(recorder.summaries(), GetParam().expected);
}

// EVENTS yields only node start and end, TOKENS only tokens, and UPDATES one CHANNEL_WRITE per
// node write, tagged with the node. VALUES yields three whole-state snapshots with no node: the
// initial state and one after each of the two steps. Combined modes interleave in run order, so
// the token falls between a's start and end. ALL shows a snapshot before each step and after the
// last.
INSTANTIATE_TEST_SUITE_P(
    Engine, StreamModes,
    ::testing::Values(
        ModeCase{"Events",
                 StreamMode::EVENTS,
                 {"NODE_START a", "NODE_END a", "NODE_START b", "NODE_END b"}},
        ModeCase{"Tokens", StreamMode::TOKENS, {"LLM_TOKEN a"}},
        ModeCase{"Updates", StreamMode::UPDATES, {"CHANNEL_WRITE a", "CHANNEL_WRITE b"}},
        ModeCase{
            "Values", StreamMode::VALUES, {"CHANNEL_WRITE ", "CHANNEL_WRITE ", "CHANNEL_WRITE "}},
        ModeCase{"EventsAndTokens",
                 StreamMode::EVENTS | StreamMode::TOKENS,
                 {"NODE_START a", "LLM_TOKEN a", "NODE_END a", "NODE_START b", "NODE_END b"}},
        ModeCase{
            "All",
            StreamMode::ALL,
            {"CHANNEL_WRITE ", "NODE_START a", "LLM_TOKEN a", "NODE_END a", "CHANNEL_WRITE a",
             "CHANNEL_WRITE ", "NODE_START b", "NODE_END b", "CHANNEL_WRITE b", "CHANNEL_WRITE "}}),
    [](const auto& info) { return std::string(info.param.name); });

// With UPDATES, VALUES and TOKENS there are six events: initial snapshot, token, a's update,
// snapshot, b's update and final snapshot. `events[0]` holds step 0 with every test channel at its
// default. `events[5]` shows "log" grown to ["a", "b"] by its reducer.
TEST(StreamEvents, CarryTheirData) {
    Recorder recorder;
    RunConfig config = run_config("");
    config.stream_mode = StreamMode::UPDATES | StreamMode::VALUES | StreamMode::TOKENS;
    streaming_chain()->run_stream(config, recorder.callback());
    ASSERT_EQ(recorder.events.size(), 6u);
    EXPECT_EQ(recorder.events[0].data,
              json::parse(R"({"step": 0, "values": {"count": 0, "item": null,
        "log": [], "results": [], "route": null, "total": 0, "x": null}})"));
    EXPECT_EQ(recorder.events[1].data, "Hel");
    EXPECT_EQ(recorder.events[2].data,
              json::parse(R"({"step": 1, "channel": "log", "value": "a", "mode": "REDUCE"})"));
    EXPECT_EQ(recorder.events[5].data["values"]["log"], json({"a", "b"}));
}

// The same registry serves two runs. An interrupt stops the run without a NODE_END and without
// `run_stream` throwing. The ERROR event carries the interrupt's reason and value.
TEST(StreamEvents, ReportInterruptsFailuresAndRetries) {
    auto registry = test_registry();
    // Each attempt's message includes a running count, so "attempt 2" shows that `max_retries` 1
    // allowed exactly one retry.
    int calls = 0;
    registry->register_type(
        "stubborn", function_type([&calls](const std::string&, const NodeInput&) -> NodeResult {
            throw std::runtime_error("attempt " + std::to_string(++calls));
        }));
    registry->register_type("asks",
                            function_type([](const std::string&, const NodeInput&) -> NodeResult {
                                throw NodeInterrupt("why?", 42);
                            }));
    const json definition = {
        {"channels", test_channels()},
        {"nodes",
         {{"asks", {{"type", "asks"}}},
          {"stubborn",
           {{"type", "stubborn"},
            {"retry_policy", {{"max_retries", 1}, {"initial_delay_ms", 1}}}}}}},
        {"edges", json::parse(R"([{"from": "__start__", "to": "asks"}])")},
    };
    Recorder interrupts;
    RunConfig config = run_config("");
    config.stream_mode = StreamMode::EVENTS;
    build_engine(definition, registry)->run_stream(config, interrupts.callback());
    EXPECT_EQ(interrupts.summaries(),
              (std::vector<std::string>{"NODE_START asks", "INTERRUPT asks"}));
    EXPECT_EQ(interrupts.events[1].data,
              json::parse(R"({"step": 1, "reason": "why?", "value": 42})"));

    // The copy reuses the channels and nodes and only changes the entry edge to point at
    // "stubborn".
    json failing = definition;
    failing["edges"] = json::parse(R"([{"from": "__start__", "to": "stubborn"}])");
    Recorder failures;
    config.stream_mode = StreamMode::EVENTS | StreamMode::DEBUG;
    // Once retries run out, the failure escapes as NodeExecutionError. Two ERROR events come
    // first: one for the first failed attempt, with its number, then one for the final failure,
    // with the total attempt count.
    EXPECT_THROW(build_engine(failing, registry)->run_stream(config, failures.callback()),
                 NodeExecutionError);
    EXPECT_EQ(failures.summaries(), (std::vector<std::string>{"NODE_START stubborn",
                                                              "ERROR stubborn", "ERROR stubborn"}));
    EXPECT_EQ(failures.events[1].data["attempt"], 1);
    EXPECT_EQ(failures.events[1].data["message"], "attempt 1");
    EXPECT_EQ(failures.events[2].data,
              json::parse(R"({"step": 1, "message": "attempt 2", "attempts": 2})"));
}

// `had_sink` starts true, so the check also fails if the probe never runs. A plain `run`, unlike
// `run_stream`, passes nodes a null stream.
TEST(StreamEvents, NonStreamedRunsGiveNodesNoSink) {
    auto registry = test_registry();
    bool had_sink = true;
    registry->register_type(
        "probe", function_type([&had_sink](const std::string& name, const NodeInput& input) {
            had_sink = input.stream != nullptr;
            return scripted(name, json::object());
        }));
    build_engine({{"channels", test_channels()},
                  {"nodes", {{"p", {{"type", "probe"}}}}},
                  {"edges", json::parse(R"([{"from": "__start__", "to": "p"}])")}},
                 registry)
        ->run(run_config(""));
    EXPECT_FALSE(had_sink);
}

}  // namespace
