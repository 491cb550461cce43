// What the validator reports for a graph definition, how its report reads, and that an
// upgraded legacy definition compiles and runs like its current-format twin.

#include <gtest/gtest.h>

#include "brindlax/graph/graph_validator.hpp"
#include "brindlax/graph/topology_upgrade.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

// Compiles against a fresh test registry with an empty NodeContext and hands the result to the
// validator. Every error row in the table below still comes back here as a report. The compile
// step used here therefore leaves judging to the validator, and refusing a definition is left to
// build_engine.
ValidationReport validate(const json& definition) {
    return GraphValidator::validate(
        GraphCompiler::compile(definition, NodeContext{}, *test_registry()));
}

// Lets the table's raw string literals be passed straight in; a malformed literal throws from
// json::parse before any validation runs.
ValidationReport validate(const char* definition) { return validate(json::parse(definition)); }

// One row of the table: a gtest case name, the definition text, and the code, severity, dotted
// path and witness that its single diagnostic must carry.
struct Finding {
    const char* name;
    const char* definition;
    const char* code;
    const char* severity;
    const char* path;
    // The witness is json so it can hold a single offending name, such as "teleport", or a list,
    // such as the barrier sources that can never arrive in E10DeadBarrier.
    json witness;
};

// Gives gtest a readable name for a row in failure output instead of a byte dump of the struct.
void PrintTo(const Finding& finding, std::ostream* out) { *out << finding.name; }

// Runs over the same kFindings rows as WarningsAndErrors, so one table drives both the report
// checks and the build checks.
class OneFindingPerCode : public ::testing::TestWithParam<Finding> {};

// Each definition yields exactly one finding.
const Finding kFindings[] = {
    {"E3UnknownKey", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a", "when": "always"}]})",
     "E3", "error", "edges[0].when", "always"},
    {"E4ReservedNodeName",
     R"({"nodes": {"a": {"type": "scripted"}, "__start__": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E4", "error", "nodes.__start__", "__start__"},
    {"E5UnknownNodeType", R"({"nodes": {"a": {"type": "teleport"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E5", "error", "nodes.a.type", "teleport"},
    {"E6UnknownReducer",
     R"({"channels": {"c": {"reducer": "median"}}, "nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E6", "error", "channels.c.reducer", "median"},
    {"E7UnknownCondition", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "condition": "coin_flip", "routes": {"heads": "a"}}]})",
     "E7", "error", "edges[0].condition", "coin_flip"},
    {"E8DanglingEdge", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})",
     "E8", "error", "edges[1].to", "b"},
    {"E9RoutesMissAKey", R"({"nodes": {"a": {"type": "scripted"}},
        "edges": [{"from": "__start__", "condition": "has_tool_calls", "routes": {"false": "a"}}]})",
     "E9", "error", "edges[0].routes", "true"},
    {"E10UnreachableNode", R"({"nodes": {"a": {"type": "scripted"}, "island": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}]})",
     "E10", "warning", "nodes.island", "island"},
    // "j" waits for "c", and only "j" leads to "c".
    {"E10DeadBarrier",
     R"({"nodes": {"a": {"type": "scripted"}, "c": {"type": "scripted"}, "j": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": ["a", "c"], "to": "j"}, {"from": "j", "to": "c"}]})",
     "E10", "warning", "edges[1]", json::array({"c"})},
    {"E11BarrierIntoTheEnd", R"({"nodes": {"a": {"type": "scripted"}, "b": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": ["a", "b"], "to": "__end__"}]})",
     "E11", "error", "edges[2].to", "__end__"},
};

// Each row must yield exactly one diagnostic; the ASSERT stops the test before front() could touch
// an empty list.
TEST_P(OneFindingPerCode, NamesItsPathAndWitness) {
    const ValidationReport report = validate(GetParam().definition);
    ASSERT_EQ(report.diagnostics.size(), 1u) << report.summary();
    const Diagnostic& found = report.diagnostics.front();
    EXPECT_EQ(found.code, GetParam().code) << found.message;
    EXPECT_EQ(found.severity, GetParam().severity);
    EXPECT_EQ(found.path, GetParam().path);
    EXPECT_EQ(found.witness, GetParam().witness);
    EXPECT_FALSE(found.message.empty());
    // has_errors() must follow the single finding's severity. The std::string wrapper makes ==
    // compare text, because severity in Finding is a const char*.
    EXPECT_EQ(report.has_errors(), found.severity == std::string("error"));
}

// The case names become the row names, so they must be unique and use only letters, digits and
// underscores for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Validator, OneFindingPerCode, ::testing::ValuesIn(kFindings),
                         [](const auto& info) { return std::string(info.param.name); });

class WarningsAndErrors : public ::testing::TestWithParam<Finding> {};

// compile() refuses exactly the definitions whose report has errors.
TEST_P(WarningsAndErrors, OnlyErrorsMakeTheEngineRefuseADefinition) {
    const json definition = json::parse(GetParam().definition);
    // Compares against std::string so the char pointer is compared by content, not by address.
    if (GetParam().severity == std::string("warning")) {
        // Warning-only rows (the two E10 cases) must still build an engine.
        EXPECT_NO_THROW(build_engine(definition));
    } else {
        // Every error row must make build_engine throw GraphDefinitionError, tying the validator's
        // errors to the engine's refusal.
        EXPECT_THROW(build_engine(definition), GraphDefinitionError);
    }
}

INSTANTIATE_TEST_SUITE_P(Validator, WarningsAndErrors, ::testing::ValuesIn(kFindings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Validator, ACleanGraphGivesAnEmptyReport) {
    // Covers a fan-out from __start__, a conditional edge with __end__ as one route, and a barrier
    // whose source "c" is reached only through that conditional route. A route target therefore
    // counts as reached, and the barrier is not dead.
    const ValidationReport report = validate(R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {"a": {"type": "scripted"}, "b": {"type": "scripted"}, "c": {"type": "scripted"},
                  "j": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": "a", "condition": "route_channel", "routes": {"on": "c", "off": "__end__"}},
                  {"from": ["b", "c"], "to": "j"}, {"from": "j", "to": "__end__"}]})");
    EXPECT_TRUE(report.diagnostics.empty()) << report.summary();
    EXPECT_FALSE(report.has_errors());
    EXPECT_TRUE(report.errors().empty());
    EXPECT_TRUE(report.warnings().empty());
    // A clean report has its own fixed summary text rather than an empty string or a zero count
    // line.
    EXPECT_EQ(report.summary(), "The graph definition is clean.");
}

// A barrier's node may also be entered by a plain edge; running it there lets the sources
// behind it run, so the barrier can fire and is not dead.
TEST(Validator, ABarrierWhoseNodeIsAlsoReachedOtherwiseIsNotDead) {
    // "j" is entered from __start__ directly, so it runs and then leads to "c". That makes both of
    // the barrier's sources, "a" and "c", possible.
    const ValidationReport report = validate(R"({
        "nodes": {"a": {"type": "scripted"}, "c": {"type": "scripted"}, "j": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "j"},
                  {"from": ["a", "c"], "to": "j"}, {"from": "j", "to": "c"}]})");
    EXPECT_TRUE(report.diagnostics.empty()) << report.summary();
}

// A source no edge reaches is reported as unreachable, not a second time as a dead barrier;
// the barrier's node is reached through its other source.
TEST(Validator, ABarrierSourceNoEdgeReachesIsAnUnreachableNode) {
    const ValidationReport report = validate(R"({
        "nodes": {"a": {"type": "scripted"}, "island": {"type": "scripted"}, "j": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": ["a", "island"], "to": "j"}]})");
    // Exactly one diagnostic: neither the barrier edge nor "j" gets a finding of its own beside
    // the unreachable source.
    ASSERT_EQ(report.diagnostics.size(), 1u) << report.summary();
    EXPECT_EQ(report.diagnostics[0].path, "nodes.island");
}

// An edge dropped for an error would make its target look unreachable: a graph with errors
// gets no graph-wide warnings.
TEST(Validator, GraphWideAnalysesWaitUntilTheErrorsAreFixed) {
    // The misspelt "bb" is an E8 error, and "b" is left with no incoming edge. The
    // single-diagnostic check proves no E10 warning for "b" is added while errors remain.
    const ValidationReport report = validate(R"({
        "nodes": {"a": {"type": "scripted"}, "b": {"type": "scripted"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "bb"}]})");
    ASSERT_EQ(report.diagnostics.size(), 1u) << report.summary();
    EXPECT_EQ(report.diagnostics[0].code, "E8");
}

// Why unreachable is a warning: a node that only a Send reaches still runs.
TEST(Validator, ANodeOnlyASendReachesIsAWarningAndStillRuns) {
    // "square" has no incoming edge, only the Send from "split", whose input gives it an item of
    // 3.
    const json definition =
        json::parse(R"({"channels": {"log": {"reducer": "append", "default": []},
                                            "results": {"reducer": "append", "default": []}},
        "nodes": {"split": {"type": "scripted", "config": {"sends": [{"to": "square", "input": {"item": 3}}]}},
                  "square": {"type": "square"}},
        "edges": [{"from": "__start__", "to": "split"}]})");
    const ValidationReport report = validate(definition);
    ASSERT_EQ(report.diagnostics.size(), 1u) << report.summary();
    EXPECT_EQ(report.diagnostics[0].path, "nodes.square");
    EXPECT_FALSE(report.has_errors());
    // Runs with an empty thread id and the default empty input; 3 squared gives 9, which the
    // append reducer adds to the empty default list.
    const RunResult result = build_engine(definition)->run(run_config(""));
    EXPECT_EQ(result.output["results"], json::array({9}));
}

TEST(Validator, ErrorsAndWarningsReferToTheReportsOwnDiagnosticsInOrder) {
    // Built by hand, without the validator, to test errors(), warnings() and summary() on their
    // own.
    ValidationReport report;
    // The last field is the hint; only the error has one, and the summary prints it as an extra
    // indented line under that diagnostic.
    report.diagnostics = {
        Diagnostic{"E10", "warning", "nodes.x", "w1", "x", ""},
        Diagnostic{"E8", "error", "edges[0].to", "e1", "y", "Check the spelling"},
        Diagnostic{"E10", "warning", "nodes.z", "w2", "z", ""},
    };
    const auto errors = report.errors();
    const auto warnings = report.warnings();
    ASSERT_EQ(errors.size(), 1u);
    // errors() and warnings() return references into report.diagnostics, not copies, as the
    // address checks show. They must not be used after that vector changes or the report is
    // destroyed.
    EXPECT_EQ(&errors[0].get(), &report.diagnostics[1]);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(&warnings[0].get(), &report.diagnostics[0]);
    EXPECT_EQ(&warnings[1].get(), &report.diagnostics[2]);
    EXPECT_TRUE(report.has_errors());
    // The count line uses singular and plural ("1 error", "2 warnings"). Entries keep their
    // original order rather than being grouped by severity, and there is no trailing newline.
    EXPECT_EQ(report.summary(),
              "1 error, 2 warnings:\n"
              "  warning E10 nodes.x: w1\n"
              "  error E8 edges[0].to: e1\n"
              "    hint: Check the spelling\n"
              "  warning E10 nodes.z: w2");
}

TEST(Validator, TheCompilerPointsALegacyDefinitionAtTheUpgrade) {
    const json legacy = json::parse(R"({"nodes": [{"name": "a", "type": "scripted"}],
        "edges": [{"source": "__start__", "target": "a"}]})");
    const ValidationReport report = validate(legacy);
    // A set, so the check ignores the order of diagnostics and counts each path once.
    std::set<std::string> hinted;
    for (const auto& diagnostic : report.diagnostics) {
        // Collects only diagnostics whose hint names the upgrade, keyed by path: the node list
        // itself and each legacy edge key.
        if (diagnostic.hint.find("upgrade_topology()") != std::string::npos)
            hinted.insert(diagnostic.path);
    }
    EXPECT_EQ(hinted, (std::set<std::string>{"nodes", "edges[0].source", "edges[0].target"}))
        << report.summary();
    // The engine must refuse the same legacy definition, and the hint text from the report must
    // reach the exception's message.
    try {
        build_engine(legacy);
        FAIL() << "the engine should refuse a legacy definition";
    } catch (const GraphDefinitionError& error) {
        EXPECT_NE(std::string(error.what()).find("hint: This looks like a legacy definition"),
                  std::string::npos)
            << error.what();
    }
}

// Every legacy form at once, and the current-format graph it means.
const char* kLegacyGraph = R"({
    "name": "legacy",
    "description": "kept as an annotation",
    "retry_policy": {"max_retries": 1, "give_up_after": "never"},
    "entry_point": "classify",
    "finish_point": "report",
    "channels": [{"name": "log", "reducer": "append", "default": [], "persist": true}, "route",
                 {"name": "total", "reducer": "sum", "default": 0}],
    "nodes": [
        {"name": "classify", "type": "scripted", "config": {"writes": {"route": "search"}}, "colour": "red"},
        {"name": "search", "type": "scripted", "config": {"writes": {"total": 2}}},
        {"name": "logs", "type": "scripted", "config": {"writes": {"total": 3}},
         "cache": {"enabled": false, "ttl": 60}},
        {"name": "report", "type": "scripted"}
    ],
    "edges": [
        {"source": "classify", "condition": "route_channel", "path_map": ["search", "logs"]},
        {"source": "classify", "target": "logs", "label": "always"},
        {"source": ["search", "logs"], "target": "report"}
    ]
})";

// The expected upgrade result. entry_point becomes a leading __start__ edge and finish_point a
// trailing edge to __end__. The channel list becomes an object, with the bare "route" becoming {}.
// The path_map list becomes routes that map each name to itself, and nodes are keyed by name.
// schema_version 1 is added.
const char* kCurrentGraph = R"({
    "schema_version": 1,
    "name": "legacy",
    "retry_policy": {"max_retries": 1},
    "channels": {"log": {"reducer": "append", "default": []}, "route": {},
                 "total": {"reducer": "sum", "default": 0}},
    "nodes": {
        "classify": {"type": "scripted", "config": {"writes": {"route": "search"}}},
        "search": {"type": "scripted", "config": {"writes": {"total": 2}}},
        "logs": {"type": "scripted", "config": {"writes": {"total": 3}}, "cache": {"enabled": false}},
        "report": {"type": "scripted"}
    },
    "edges": [
        {"from": "__start__", "to": "classify"},
        {"from": "classify", "condition": "route_channel", "routes": {"search": "search", "logs": "logs"}},
        {"from": "classify", "to": "logs"},
        {"from": ["search", "logs"], "to": "report"},
        {"from": "report", "to": "__end__"}
    ]
})";

// The upgrade minus its annotations is the current graph, and both run alike.
TEST(TopologyUpgrade, TheUpgradedDefinitionCompilesAndRunsLikeTheOriginal) {
    // Unknown legacy keys survive the upgrade under x-upgraded- names, checked below.
    const json upgraded = GraphCompiler::upgrade_to_latest(json::parse(kLegacyGraph));
    // An upgraded definition validates clean, so the x-upgraded- annotations are not flagged as
    // unknown keys the way "when" is in E3.
    EXPECT_TRUE(validate(upgraded).diagnostics.empty()) << validate(upgraded).summary();

    json stripped = upgraded;
    // The label lands on edges/2, not edges/1, because the prepended __start__ edge shifts every
    // legacy edge down by one.
    for (const char* path :
         {"/x-upgraded-description", "/retry_policy/x-upgraded-give_up_after",
          "/channels/log/x-upgraded-persist", "/nodes/classify/x-upgraded-colour",
          "/nodes/logs/cache/x-upgraded-ttl", "/edges/2/x-upgraded-label"}) {
        const json::json_pointer pointer(path);
        // Each annotation must be exactly where listed; removing the member by the parent pointer
        // and the last key keeps the rest of the document intact.
        ASSERT_TRUE(stripped.contains(pointer)) << path;
        stripped[pointer.parent_pointer()].erase(pointer.back());
    }
    // Equality after removing just these six shows the upgrade adds no other annotations or keys.
    EXPECT_EQ(stripped, json::parse(kCurrentGraph));

    const RunResult from_upgrade = build_engine(upgraded)->run(run_config(""));
    const RunResult from_current = build_engine(json::parse(kCurrentGraph))->run(run_config(""));
    EXPECT_EQ(from_upgrade.output, from_current.output);
    EXPECT_EQ(from_upgrade.execution_trace, from_current.execution_trace);
    // route_channel picks "search" from the route classify wrote, and the plain edge also runs
    // "logs". The sum reducer gives 0 + 2 + 3 = 5, so each of them ran exactly once before the
    // barrier let "report" run.
    EXPECT_EQ(from_upgrade.output["total"], 5);
    // Only the count and the last entry are checked, so the order of "search" and "logs" in the
    // trace is left open.
    ASSERT_EQ(from_upgrade.execution_trace.size(), 4u);
    EXPECT_EQ(from_upgrade.execution_trace.back(), "report");
}

TEST(TopologyUpgrade, ACurrentDefinitionComesBackAsItIs) {
    const json current = json::parse(kCurrentGraph);
    // Upgrading is idempotent: a current definition passes unchanged, and a second pass over an
    // upgraded one keeps its annotations as they are.
    EXPECT_EQ(GraphCompiler::upgrade_to_latest(current), current);
    const json upgraded = GraphCompiler::upgrade_to_latest(json::parse(kLegacyGraph));
    EXPECT_EQ(GraphCompiler::upgrade_to_latest(upgraded), upgraded);
}

TEST(TopologyUpgrade, KnowsTheLegacySpellings) {
    for (const char* key : {"source", "target", "path_map", "entry_point", "finish_point"})
        EXPECT_TRUE(is_legacy_key(key)) << key;
    // "colour" is not a legacy spelling; unknown keys like it are annotated by the upgrade rather
    // than renamed.
    for (const char* key : {"from", "to", "routes", "nodes", "colour"})
        EXPECT_FALSE(is_legacy_key(key)) << key;
}

}  // namespace
