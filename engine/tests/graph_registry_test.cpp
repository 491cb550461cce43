// Registries of node types, reducers and conditions, scoped and process-wide.

#include <gtest/gtest.h>

#include "brindlax/graph/message_json.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;
using brindlax::ChatMessage;
using brindlax::ToolCall;

namespace {

// One channel "v" merged by the reducer named "keep_max" and one node "a" of type "emit_seven"
// reached from __start__; neither name is a builtin, so the graph only compiles where both have
// been registered.
const json kOneNode = json::parse(R"({"channels": {"v": {"reducer": "keep_max"}},
    "nodes": {"a": {"type": "emit_seven"}}, "edges": [{"from": "__start__", "to": "a"}]})");

// The node ignores its name and input and writes 7 to channel "v" each time it runs.
NodeFactoryFunction emit_seven() {
    return function_type([](const std::string&, const NodeInput&) {
        NodeResult result;
        result.writes.push_back(ChannelWrite{"v", 7});
        return result;
    });
}

// The first write finds a null current value and takes the incoming one; later writes keep the
// larger by json ordering, so null then 7 gives 7.
ReducerFunction keep_max() {
    return [](const json& current, const json& incoming) {
        return current.is_null() ? incoming : std::max(current, incoming);
    };
}

// Append treats a null current value as an empty list and wraps a scalar on either side, so "a"
// and "b" give ["a", "b"]; an incoming array is spliced in element by element, one level deep, so
// appending [[]] to [] gives [[]] and not [].
TEST(BuiltinReducers, OverwriteAndAppend) {
    const auto overwrite = *builtin_reducers().find("overwrite");
    const auto append = *builtin_reducers().find("append");
    EXPECT_EQ(overwrite(1, 2), 2);
    EXPECT_EQ(append(nullptr, 1), json({1}));
    EXPECT_EQ(append(json({1}), json({2, 3})), json({1, 2, 3}));
    EXPECT_EQ(append("a", "b"), json({"a", "b"}));
    EXPECT_EQ(append(json::array(), json::array({json::array()})), json::array({json::array()}));
}

// Conditions answer with strings: has_tool_calls gives "false" on an empty list and "true" once
// the list holds an assistant message carrying a tool call, and route_channel throws while "route"
// is null, then returns the channel value as text, so the number 3 comes back as "3".
TEST(BuiltinConditions, HasToolCallsAndRouteChannel) {
    GraphState state;
    state.declare("messages", json::array());
    state.declare("route", nullptr);
    const auto has_tool_calls = builtin_conditions().find("has_tool_calls")->function;
    const auto route_channel = builtin_conditions().find("route_channel")->function;

    EXPECT_EQ(has_tool_calls(state), "false");
    ChatMessage asks;
    asks.role = "assistant";
    asks.tool_calls.push_back(ToolCall{"call-1", "search", "{}"});
    state.assign("messages", json::array({chat_message_to_json(asks)}));
    EXPECT_EQ(has_tool_calls(state), "true");

    EXPECT_THROW(route_channel(state), std::runtime_error);
    state.assign("route", "billing");
    EXPECT_EQ(route_channel(state), "billing");
    state.assign("route", 3);
    EXPECT_EQ(route_channel(state), "3");
}

// The process-wide registrations do not reach a default-constructed GraphRegistry, so compiling
// returns two diagnostics (in the order E6 then E5) instead of throwing, while the builtin
// reducers and conditions are still found.
TEST(ScopedRegistry, WithoutFallbackKnowsOnlyItsOwnEntriesAndTheBuiltins) {
    NodeFactory::instance().register_type("emit_seven", emit_seven());
    ReducerRegistry::instance().register_reducer("keep_max", keep_max());
    GraphRegistry isolated;
    const CompiledGraph graph = GraphCompiler::compile(kOneNode, NodeContext{}, isolated);
    ASSERT_EQ(graph.diagnostics.size(), 2u);
    EXPECT_EQ(graph.diagnostics[0].code, "E6");
    EXPECT_EQ(graph.diagnostics[1].code, "E5");
    EXPECT_TRUE(isolated.reducer("append"));
    EXPECT_TRUE(isolated.condition("has_tool_calls"));
}

// With Fallback::Global the scoped registry falls through to the process-wide entries, so
// emit_seven writes 7 and keep_max stores it.
TEST(ScopedRegistry, WithGlobalFallbackFindsTheProcessWideEntries) {
    NodeFactory::instance().register_type("emit_seven", emit_seven());
    ReducerRegistry::instance().register_reducer("keep_max", keep_max());
    auto registry = std::make_shared<GraphRegistry>(GraphRegistry::Fallback::Global);
    auto engine = GraphEngine::build(kOneNode, EngineConfig{}, EngineResources{registry});
    EXPECT_EQ(engine->run(run_config("")).output["v"], 7);
}

// Replacing keep_max after the build leaves "v" at 7 rather than "replaced", so the engine keeps
// the reducer it resolved at build time.
TEST(ScopedRegistry, OwnEntriesWinAndLaterRegistrationsDoNotReachABuiltEngine) {
    auto registry = std::make_shared<GraphRegistry>();
    registry->register_type("emit_seven", emit_seven());
    registry->register_reducer("keep_max", keep_max());
    auto engine = GraphEngine::build(kOneNode, EngineConfig{}, EngineResources{registry});
    registry->register_reducer("keep_max",
                               [](const json&, const json&) { return json("replaced"); });
    EXPECT_EQ(engine->run(run_config("")).output["v"], 7);
}

// With no registry argument, compile uses the process-wide registries, including a condition whose
// ConditionSpec declares its route keys; asking any of the three registries for an unknown name
// throws std::invalid_argument.
TEST(ProcessWideRegistries, CompileWithoutARegistry) {
    NodeFactory::instance().register_type("emit_seven", emit_seven());
    ReducerRegistry::instance().register_reducer("keep_max", keep_max());
    ConditionRegistry::instance().register_condition(
        "always_done", [](const GraphState&) { return "done"; }, ConditionSpec{{"done"}});
    json definition = kOneNode;
    definition["edges"].push_back(
        {{"from", "a"}, {"condition", "always_done"}, {"routes", {{"done", "__end__"}}}});
    EXPECT_EQ(GraphEngine::compile(definition, NodeContext{})->run(run_config("")).output["v"], 7);
    EXPECT_EQ(ConditionRegistry::instance().condition_spec("always_done")->route_keys,
              std::vector<std::string>{"done"});
    EXPECT_THROW(ReducerRegistry::instance().get("never_registered"), std::invalid_argument);
    EXPECT_THROW(ConditionRegistry::instance().get("never_registered"), std::invalid_argument);
    EXPECT_THROW(
        NodeFactory::instance().create("never_registered", "n", json::object(), NodeContext{}),
        std::invalid_argument);
}

// The scoped registry has no fallback, so its effective schema leaves out the process-wide
// emit_seven and lists its own "local" among the builtins in sorted order; route_channel, whose
// result is whatever the channel holds, carries no route_keys.
TEST(Schemas, ListWhatAGraphCanName) {
    NodeFactory::instance().register_type("emit_seven", emit_seven());
    const json palette = NodeFactory::instance().export_schema();
    EXPECT_EQ(palette["schema_version"], TOPOLOGY_SCHEMA_VERSION);
    EXPECT_NE(std::find(palette["node_types"].begin(), palette["node_types"].end(), "emit_seven"),
              palette["node_types"].end());

    GraphRegistry registry;
    registry.register_type("local", emit_seven());
    const json schema = registry.export_effective_schema();
    EXPECT_EQ(schema["node_types"],
              json({"intent_classifier", "llm_call", "local", "subgraph", "tool_dispatch"}));
    EXPECT_EQ(schema["reducers"], json({"append", "overwrite"}));
    EXPECT_EQ(
        schema["conditions"],
        json::parse(
            R"([{"name": "has_tool_calls", "route_keys": ["false", "true"]}, {"name": "route_channel"}])"));
}

// A minimal tool whose definition name, execution result and reported name are all the string it
// was built with, so tests can tell instances apart by name.
class NamedTool : public brindlax::Tool {
  public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    brindlax::ChatTool get_definition() const override { return {name_, "", json::object()}; }
    std::string execute(const json&) override { return name_; }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

// The copy's find returns the very address of the original's second tool, so copies share the
// owned tools rather than cloning them; an unknown name gives nullptr.
TEST(ToolSet, RefusesNullToolsAndSharesItsToolsBetweenCopies) {
    std::vector<std::unique_ptr<brindlax::Tool>> tools;
    tools.push_back(std::make_unique<NamedTool>("search"));
    tools.push_back(std::make_unique<NamedTool>("calc"));
    const ToolSet set(std::move(tools));
    const ToolSet copy = set;
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.find("calc"), &set.at(1));
    EXPECT_EQ(copy.find("missing"), nullptr);
    EXPECT_TRUE(ToolSet().empty());

    // A null entry is refused at construction with std::invalid_argument and the exact message
    // checked below.
    std::vector<std::unique_ptr<brindlax::Tool>> with_null;
    with_null.push_back(nullptr);
    try {
        ToolSet refused(std::move(with_null));
        FAIL() << "a null tool should be refused";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "ToolSet cannot own a null Tool");
    }
}

// Encoding, decoding and encoding again must give the same json with every optional field set; a
// default message encodes only an empty role and content, so unset fields are left out.
TEST(MessageJson, RoundTripsEveryField) {
    ChatMessage message;
    message.role = "tool";
    message.content = "42";
    message.tool_calls.push_back(ToolCall{"c1", "calc", R"({"x": 1})"});
    message.tool_call_id = "c1";
    message.tool_name = "calc";
    message.tool_status = "ok";
    message.tool_retryable = true;
    message.tool_effect_uncertain = true;
    message.image_urls = {"https://example.test/a.png"};
    message.reasoning = "because";
    message.reasoning_details = json::array({{{"type", "summary"}}});
    const json encoded = chat_message_to_json(message);
    EXPECT_EQ(chat_message_to_json(chat_message_from_json(encoded)), encoded);
    const json empty = {{"role", ""}, {"content", ""}};
    EXPECT_EQ(chat_message_to_json(ChatMessage{}), empty);
    // Input that is not an object, or a role that is not a string, is refused with
    // std::invalid_argument.
    EXPECT_THROW(chat_message_from_json(json::array()), std::invalid_argument);
    EXPECT_THROW(chat_message_from_json({{"role", 3}}), std::invalid_argument);
}

// get_messages parses the "messages" channel into ChatMessage values and throws
// std::invalid_argument once the channel holds something other than a list.
TEST(GraphStateView, ReadsMessagesAndShowsASendsInput) {
    GraphState state;
    state.declare("messages", json::parse(R"([{"role": "user", "content": "hi"}])"));
    state.declare("item", 1);
    EXPECT_EQ(state.get_messages().size(), 1u);
    EXPECT_EQ(state.get_messages()[0].content, "hi");

    // The send input overlays the state: "item" reads 2 over the stored 1 and the undeclared
    // "extra" becomes readable, values() shows the overlay, serialize() still reports the stored
    // channel value 1, and the original state never sees "extra".
    const GraphState view = state.with_send_input({{"item", 2}, {"extra", true}});
    EXPECT_EQ(view.get("item"), 2);
    EXPECT_EQ(view.get("extra"), true);
    EXPECT_EQ(view.values()["item"], 2);
    EXPECT_EQ(view.serialize()["channels"]["item"]["value"], 1);
    EXPECT_EQ(state.get("extra"), nullptr);
    EXPECT_THROW(state.with_send_input(3), std::invalid_argument);
    state.assign("messages", "not a list");
    EXPECT_THROW(state.get_messages(), std::invalid_argument);
}

}  // namespace
