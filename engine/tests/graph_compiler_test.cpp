// What the compiler finds wrong in a graph definition.

#include <gtest/gtest.h>

#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

struct Finding {
    const char* name;
    const char* definition;
    const char* code;
    const char* path;
};

void PrintTo(const Finding& finding, std::ostream* out) { *out << finding.name; }

class Findings : public ::testing::TestWithParam<Finding> {};

// Each definition holds exactly one error.
const Finding kFindings[] = {
    {"NotAnObject", R"([1, 2])", "E3", ""},
    {"UnsupportedSchemaVersion", R"({"schema_version": 2, "nodes": {}, "edges": []})", "E3",
     "schema_version"},
    {"UnknownTopLevelKey",
     R"({"nodes": {"a": {"type": "scripted"}}, "edges": [{"from": "__start__", "to": "a"}],
        "egdes": []})",
     "E3", "egdes"},
    {"MissingNodes", R"({"edges": [{"from": "__start__", "to": "__end__"}]})", "E3", "nodes"},
    {"NodeWithoutType", R"({"nodes": {"a": {"type": "scripted"}, "b": {}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E3", "nodes.b.type"},
    {"MalformedRetryPolicy",
     R"({"nodes": {"a": {"type": "scripted", "retry_policy": {"max_retries": -1}}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E3", "nodes.a.retry_policy.max_retries"},
    {"UnknownCacheScope", R"({"nodes": {"a": {"type": "scripted", "cache": {"scope": "forever"}}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E3", "nodes.a.cache.scope"},
    {"NoEntryEdge", R"({"nodes": {"a": {"type": "scripted"}}, "edges": []})", "E3", "edges"},
    {"ReservedNodeName", R"({"nodes": {"a": {"type": "scripted"}, "__end__": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E4", "nodes.__end__"},
    {"ReservedChannelName", R"({"channels": {"_brindlax": {}}, "nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E4", "channels._brindlax"},
    {"UnknownNodeType", R"({"nodes": {"a": {"type": "scripted"}, "b": {"type": "mystery"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E5", "nodes.b.type"},
    {"UnknownReducer",
     R"({"channels": {"c": {"reducer": "merge_deep"}}, "nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E6", "channels.c.reducer"},
    {"UnknownCondition", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "condition": "vibes", "routes": {"x": "a"}}]})",
     "E7", "edges[1].condition"},
    {"DanglingEdgeTarget", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})",
     "E8", "edges[1].to"},
    {"DanglingEdgeSource", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "ghost", "to": "a"}]})",
     "E8", "edges[1].from"},
    {"DanglingRouteTarget", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "condition": "route_channel",
                   "routes": {"x": "nowhere"}}]})",
     "E8", "edges[1].routes.x"},
    {"RoutesMissAConditionsKey", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "condition": "has_tool_calls",
                   "routes": {"true": "a"}}]})",
     "E9", "edges[1].routes"},
    {"BarrierOfOneNode", R"({"nodes": {"a": {"type": "scripted"}, "j": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": ["a"], "to": "j"}]})",
     "E11", "edges[1].from"},
    {"TwoBarriersIntoOneNode", R"({"nodes": {"a": {"type": "scripted"}, "b": {"type": "scripted"},
        "j": {"type": "scripted"}}, "edges": [{"from": "__start__", "to": "a"}, {"from": ["a", "b"], "to": "j"},
        {"from": ["b", "a"], "to": "j"}]})",
     "E11", "edges[2].to"},
};

// Each case compiles its definition against the test registry with a default NodeContext.
// `compile` puts problems in the result's `diagnostics` instead of throwing, which is what lets
// the case inspect them.
TEST_P(Findings, NameTheirCodeAndPath) {
    const CompiledGraph graph =
        GraphCompiler::compile(json::parse(GetParam().definition), NodeContext{}, *test_registry());
    // Requiring exactly one diagnostic checks that a single fault does not set off follow-on
    // diagnostics elsewhere in the same definition.
    ASSERT_EQ(graph.diagnostics.size(), 1u) << graph.diagnostics.front().message;
    const Diagnostic& found = graph.diagnostics.front();
    EXPECT_EQ(found.code, GetParam().code) << found.message;
    EXPECT_EQ(found.path, GetParam().path) << found.message;
    // The severity string and `has_errors()` must agree: one "error" diagnostic is enough to mark
    // the whole graph as failed.
    EXPECT_EQ(found.severity, "error");
    EXPECT_FALSE(found.message.empty());
    EXPECT_TRUE(graph.has_errors());
}

// The name generator uses each case's label as the test name, for example
// Compiler/Findings.NameTheirCodeAndPath/NoEntryEdge. Labels must therefore be unique and made of
// identifier characters only, which is why they are CamelCase without spaces.
INSTANTIATE_TEST_SUITE_P(Compiler, Findings, ::testing::ValuesIn(kFindings),
                         [](const auto& info) { return std::string(info.param.name); });

// There are two independent faults: node b has an unknown type (E5), and one edge points at a
// missing node "ghost" (E8). Node-type diagnostics come before edge diagnostics. Compilation
// carries on past both, so b stays in `nodes` with an empty node instance, and only the dangling
// edge is dropped.
TEST(Compiler, FindsEveryProblemAndStillCompilesTheRest) {
    const json definition = json::parse(R"({
        "nodes": {"a": {"type": "scripted"}, "b": {"type": "mystery"}, "c": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "ghost"}, {"from": "a", "to": "c"}]})");
    const CompiledGraph graph = GraphCompiler::compile(definition, NodeContext{}, *test_registry());
    ASSERT_EQ(graph.diagnostics.size(), 2u);
    EXPECT_EQ(graph.diagnostics[0].code, "E5");
    // The witness is the offending value itself, here the unknown type name, not the node that
    // declared it.
    EXPECT_EQ(graph.diagnostics[0].witness, "mystery");
    EXPECT_EQ(graph.diagnostics[1].code, "E8");
    EXPECT_EQ(graph.diagnostics[1].witness, "ghost");
    EXPECT_EQ(graph.nodes.size(), 3u);
    EXPECT_FALSE(graph.nodes.at("b").node);
    // The edge to "ghost" is gone, but the valid edge from a to c that follows it in the list is
    // kept.
    EXPECT_EQ(graph.edges.at("a").targets, std::vector<std::string>{"c"});
}

// This definition is valid and uses every section. Keys starting with "x-" are accepted both at
// the top level and inside a node, whereas a misspelt key such as "egdes" is an E3.
TEST(Compiler, ReadsTheWholeFormat) {
    const json definition = json::parse(R"({
        "schema_version": 1,
        "name": "triage",
        "x-generated-by": "a tool",
        "retry_policy": {"max_retries": 2, "initial_delay_ms": 50, "backoff_multiplier": 1.5,
                         "max_delay_ms": 1000, "jitter_pct": 10},
        "channels": {"log": {"reducer": "append", "default": []}, "route": {}},
        "nodes": {
            "a": {"type": "scripted", "config": {"k": 1}, "retry_policy": {"max_retries": 4},
                  "cache": {"scope": "reusable"}, "x-note": "annotations are ignored"},
            "b": {"type": "scripted", "cache": {"enabled": false}},
            "c": {"type": "scripted"}
        },
        "edges": [
            {"from": "__start__", "to": "a"},
            {"from": "a", "condition": "route_channel", "routes": {"left": "b", "stop": "__end__"}},
            {"from": ["a", "b"], "to": "c"}
        ]})");
    const CompiledGraph graph = GraphCompiler::compile(definition, NodeContext{}, *test_registry());
    ASSERT_TRUE(graph.diagnostics.empty()) << graph.diagnostics.front().message;
    EXPECT_EQ(graph.name, "triage");
    EXPECT_EQ(graph.retry_policy->max_retries, 2);
    // `backoff_multiplier` is compared with EXPECT_FLOAT_EQ because it is stored as a float, and
    // 1.5 must survive the conversion.
    EXPECT_FLOAT_EQ(graph.retry_policy->backoff_multiplier, 1.5f);
    // Channel "route" is declared as `{}`, so it gets the "overwrite" reducer by default. Channel
    // "log" keeps its declared "append" reducer and `[]` default.
    EXPECT_EQ(graph.channels.at("route").reducer_name, "overwrite");
    EXPECT_EQ(graph.channels.at("log").initial, json::array());
    EXPECT_EQ(graph.nodes.at("a").config, json({{"k", 1}}));
    // A node's own retry policy takes the place of the graph-level one, so a gets 4 retries rather
    // than the graph's 2.
    EXPECT_EQ(graph.nodes.at("a").retry_policy->max_retries, 4);
    EXPECT_EQ(graph.nodes.at("a").cache, CacheScope::Reusable);
    // `"enabled": false` leaves b's optional cache scope empty, while a's explicit "reusable"
    // scope becomes `CacheScope::Reusable`.
    EXPECT_FALSE(graph.nodes.at("b").cache);
    EXPECT_EQ(graph.edges.at("a").conditional.at(0).routes.at("stop"), "__end__");
    // An edge whose "from" is a list creates a barrier: c runs only after both a and b. Each
    // source then lists c under `joins` rather than `targets`, as b shows.
    EXPECT_EQ(graph.barriers.at("c"), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(graph.edges.at("b").joins, std::vector<std::string>{"c"});
}

// `build_engine` compiles the definition and throws `GraphDefinitionError` carrying every
// diagnostic. `what()` lists each one as "code path". The entry edge here exists but dangles, so
// it is reported as E8 at `edges[0].to` and not as a missing entry edge.
TEST(Compiler, TheEngineRefusesADefinitionWithErrors) {
    const json definition = json::parse(R"({"nodes": {"a": {"type": "mystery"}},
                                            "edges": [{"from": "__start__", "to": "b"}]})");
    try {
        build_engine(definition);
        FAIL() << "the engine should refuse the definition";
    } catch (const GraphDefinitionError& error) {
        EXPECT_EQ(error.diagnostics().size(), 2u);
        const std::string message = error.what();
        EXPECT_NE(message.find("E5 nodes.a.type"), std::string::npos) << message;
        EXPECT_NE(message.find("E8 edges[0].to"), std::string::npos) << message;
    }
}

// An exception thrown by a node factory is not turned into a diagnostic. The `std::out_of_range`
// leaves `build_engine` with its own type.
TEST(Compiler, AFactorysOwnFailurePassesThrough) {
    auto registry = test_registry();
    registry->register_type(
        "broken",
        [](const std::string&, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            throw std::out_of_range("factory says no");
        });
    const json definition = json::parse(R"({"nodes": {"a": {"type": "broken"}},
                                            "edges": [{"from": "__start__", "to": "a"}]})");
    EXPECT_THROW(build_engine(definition, registry), std::out_of_range);
}

// The probe factory captures locals by reference, which is sound because `GraphEngine::build`
// calls it before they go out of scope. The built engine is discarded: only what the factory was
// given matters.
TEST(Compiler, FactoriesReceiveTheNodesConfigAndTheGraphsContext) {
    auto registry = test_registry();
    json seen_config;
    std::string seen_model;
    // A factory receives the node's name, the node's "config" object alone (not the whole node
    // entry), and the NodeContext passed in EngineConfig.
    registry->register_type("probe", [&](const std::string& name, const json& config,
                                         const NodeContext& ctx) {
        seen_config = config;
        seen_model = ctx.model;
        return std::make_unique<FunctionNode>(name, [](const std::string& node, const NodeInput&) {
            return scripted(node, json::object());
        });
    });
    NodeContext context;
    context.model = "small-model";
    GraphEngine::build(json::parse(R"({"nodes": {"a": {"type": "probe", "config": {"depth": 2}}},
                                      "edges": [{"from": "__start__", "to": "a"}]})"),
                       EngineConfig{context, nullptr}, EngineResources{registry});
    EXPECT_EQ(seen_config, json({{"depth", 2}}));
    EXPECT_EQ(seen_model, "small-model");
}

}  // namespace
