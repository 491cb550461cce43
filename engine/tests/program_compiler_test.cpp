// What Python cannot reach of the program compiler and its commands: configurations other than
// the binding's one, and the command nodes running in a real graph run.

#include "brindlax/program/program_compiler.hpp"

#include <gtest/gtest.h>

#include "brindlax/canonical_json.hpp"
#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/program/command_nodes.hpp"
#include "program_test_config.hpp"

namespace {

using namespace brindlax;
using program::ProgramCompiler;
using program::ProgramCompilerConfig;

// Every compiler here uses build id "test-build"; only the step limit varies.
ProgramCompilerConfig config(std::uint64_t max_steps) {
    return program_test::compiler_config("test-build", max_steps);
}

program::RegistrySnapshot empty_registry() { return program::RegistrySnapshotBuilder().build(); }

// Names the source "test.js", which is where diagnostic paths such as "test.js:1:1" come from.
program::ProgramSource script(std::string text) {
    return program::ProgramSource::from_javascript("test.js", std::move(text), {}, {}, {});
}

TEST(ProgramCompiler, TheStepLimitStopsALoopBeforeTheClockDoes) {
    // 100,000 steps: ten of QuickJS's checks, all in the script's loop.
    const ProgramCompiler compiler(empty_registry(), config(100'000));
    try {
        compiler.compile(script("for (;;) {}"));
        FAIL() << "an endless loop compiled";
    } catch (const program::ProgramCompileError& error) {
        ASSERT_EQ(error.diagnostics().size(), 1u);
        EXPECT_EQ(error.diagnostics()[0].code, "P6");
        EXPECT_EQ(error.diagnostics()[0].path, "test.js:1:1");
        EXPECT_EQ(error.diagnostics()[0].witness["line"], 1);
    }
}

TEST(ProgramCompiler, RefusesAConfigurationItCannotHonour) {
    // Three configurations must fail at construction: a different runtime config with its own
    // correct digest, the right config with a digest of other text, and a zero memory limit.
    auto other_sandbox = config(10);
    other_sandbox.runtime_config =
        "CONFIG_VERSION=v1;QUICKJS_LIBC=enabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
    // The digest matches this text, so the refusal rests on the text itself differing from the
    // sandbox's runtime config.
    other_sandbox.runtime_config_digest = sha256_digest(other_sandbox.runtime_config);
    EXPECT_THROW(ProgramCompiler(empty_registry(), other_sandbox), std::invalid_argument);
    auto wrong_digest = config(10);
    wrong_digest.runtime_config_digest = sha256_digest("something else");
    EXPECT_THROW(ProgramCompiler(empty_registry(), wrong_digest), std::invalid_argument);
    auto no_memory = config(10);
    no_memory.memory_limit_bytes = 0;
    EXPECT_THROW(ProgramCompiler(empty_registry(), no_memory), std::invalid_argument);
}

// A graph of one await_input node, run and resumed by the graph engine.
TEST(ProgramCommands, AwaitInputPausesThenWritesTheAnswer) {
    auto registry = std::make_shared<graph::GraphRegistry>();
    // Registers every command node type into a fresh graph registry, so the definition can name
    // program::kAwaitInputType.
    for (auto& [type, factory] : program::command_node_types(nullptr)) {
        registry->register_type(type, factory);
    }
    // One channel, "answer", and one node, "ask", that writes it with prompt "Ship it?" and is
    // entered straight from __start__.
    const json definition = {{"channels", {{"answer", json::object()}}},
                             {"nodes",
                              {{"ask",
                                {{"type", program::kAwaitInputType},
                                 {"config", {{"writes", "answer"}, {"prompt", "Ship it?"}}}}}}},
                             {"edges", json::array({{{"from", "__start__"}, {"to", "ask"}}})}};
    graph::EngineConfig config;  // a named local: GCC 12 misreads a braced temporary here
    // The in-memory checkpoint store keeps the paused run, so resume under thread "t1" can
    // continue it.
    config.checkpoint_store = std::make_shared<graph::InMemoryCheckpointStore>();
    auto engine = graph::GraphEngine::build(definition, std::move(config), {registry});
    graph::RunConfig run;
    run.thread_id = "t1";
    const auto paused = engine->run(run);
    ASSERT_TRUE(paused.interrupted);
    // The pause surfaces the command, the prompt, an empty schema and a null expiry, since the
    // node config set neither.
    EXPECT_EQ(paused.interrupt_value, json({{"command", "await_input"},
                                            {"prompt", "Ship it?"},
                                            {"schema", json::object()},
                                            {"expires_after_ms", nullptr}}));
    // The resumed value "yes" lands in the answer channel and the run finishes.
    const auto answered = engine->resume("t1", "yes", {});
    EXPECT_FALSE(answered.interrupted);
    EXPECT_EQ(answered.output["answer"], "yes");
}

TEST(ProgramCommands, ChildRunsNeedAProgramRuntime) {
    auto registry = std::make_shared<graph::GraphRegistry>();
    for (auto& [type, factory] : program::command_node_types(nullptr)) {
        registry->register_type(type, factory);
    }
    const json definition = {{"channels", {{"found", json::object()}}},
                             {"nodes",
                              {{"call",
                                {{"type", program::kCallGraphType},
                                 {"config", {{"graph", "helper"}, {"writes", "found"}}}}}}},
                             {"edges", json::array({{{"from", "__start__"}, {"to", "call"}}})}};
    // Uses the same nullptr registration and a default engine config: running a call_graph node
    // for "helper" must throw rather than complete.
    auto engine = graph::GraphEngine::build(definition, {}, {registry});
    EXPECT_THROW(engine->run({}), std::exception);
}

}  // namespace
