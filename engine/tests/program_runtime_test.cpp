// What Python cannot reach of the program runtime: a caller that waits for a run in slices
// (ProgramHandle::wait_for), as a binding does that looks at signals in between.

#include "brindlax/program/program_runtime.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/program/program_store.hpp"
#include "program_test_config.hpp"

namespace {

using namespace brindlax;
using namespace std::chrono_literals;

constexpr const char* kBuild = "runtime-test";
constexpr const char* kScope = "team";

using Gate = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// A node that waits, without holding a thread, until the test opens its gate.
class Gated final : public graph::GraphNode {
  public:
    explicit Gated(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    asio::awaitable<graph::NodeResult> execute(graph::NodeInput) override {
        co_await gate_->async_receive(asio::use_awaitable);
        co_return graph::NodeResult{};
    }
    std::string get_name() const override { return "gated"; }

  private:
    std::shared_ptr<Gate> gate_;
};

// Tells when a run's attempt has ended, without waiting on its handle.
class EndSink final : public program::ProgramEventSink {
  public:
    void on_transition(const program::ProgramTransition& transition) override {
        if (transition.kind == program::ProgramTransitionKind::Ended) ended_.set_value();
    }
    std::future<void> ended() { return ended_.get_future(); }

  private:
    std::promise<void> ended_;
};

program::RegistrySnapshot gated_registry(std::shared_ptr<Gate> gate) {
    program::ExecutableManifest manifest;
    manifest.kind = program::ExecutableKind::Node;
    manifest.name = "gated";
    manifest.semantic_version = "1.0.0";
    manifest.implementation_digest = "sha256:abc";
    manifest.runtime = "native";
    program::RegistrySnapshotBuilder builder;
    builder.add_node(manifest,
                     [gate](const std::string&, const json&, const graph::NodeContext&) {
                         return std::make_unique<Gated>(gate);
                     },
                     json::object(), json::object(), {});
    return std::move(builder).build();
}

program::ProgramVersion admitted(program::ProgramCatalog& catalog,
                                 const program::RegistrySnapshot& registry) {
    const auto bundle =
        program::ProgramCompiler(registry, program_test::compiler_config(kBuild, 1'000'000))
            .compile(program::ProgramSource::from_javascript(
                "gated.js",
                "const g = program.graph('g'); g.node('n', 'gated'); g.edge(START, 'n'); "
                "program.entry(g);",
                {}, {}, {}));
    program::AdmissionProfileBuilder profile;
    profile.id("profile")
        .semantic_version("1.0.0")
        .registry(registry)
        .max_program_schema_version(1)
        .minimum_execution_guarantee(program::ExecutionGuarantee::Unmanaged)
        .allow_source_kind(program::SourceKind::JavaScript)
        .allow_effect_mode(program::EffectMode::Declared);
    for (const auto& identity : registry.identities()) profile.allow_executable(identity);
    program::AdmissionProfile built = std::move(profile).build();
    program::PolicySnapshotBuilder policy;
    policy.id("policy")
        .semantic_version("1.0.0")
        .owner_scope(kScope)
        .admission_profile(built)
        .minimum_execution_guarantee(program::ExecutionGuarantee::Unmanaged);
    return catalog.admit(bundle, {kScope, built, std::move(policy).build(), {}});
}

TEST(ProgramRuntime, AWaitInSlicesLeavesTheRunToTheSchedulerThreadsBetweenThem) {
    asio::thread_pool gate_context(1);
    auto gate = std::make_shared<Gate>(gate_context.get_executor(), 1);
    const auto registry = gated_registry(gate);
    auto catalog = std::make_shared<program::ProgramCatalog>(
        program::CatalogConfig{std::make_shared<program::InMemoryProgramStore>(), registry,
                               std::make_shared<program::EngineGenerationCache>(), kBuild});
    const program::ProgramVersion version = admitted(*catalog, registry);
    auto sink = std::make_shared<EndSink>();
    std::future<void> ended = sink->ended();
    program::ProgramRuntime runtime(
        {.catalog = catalog,
         .checkpoint_store = std::make_shared<graph::InMemoryCheckpointStore>(),
         .event_sink = sink,
         .transition_store = std::make_shared<program::InMemoryProgramTransitionStore>(),
         .scheduler_threads = 1});

    // The caller runs the run up to the gated node, which waits for the gate, and returns.
    program::ProgramHandle handle = runtime.start(kScope, version, {}, program::RunDriver::Caller);
    EXPECT_FALSE(handle.wait_for(1ms));
    EXPECT_FALSE(handle.try_result());

    // Nobody waits now: the scheduler thread takes the rest of the run once the gate opens.
    ASSERT_TRUE(gate->try_send(asio::error_code{}, true));
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    // The attempt's end is told before its result is published: give the publication its moment.
    EXPECT_TRUE(handle.wait_for(60s));
    EXPECT_EQ(handle.wait().status(), program::ProgramTerminalStatus::Completed);
}

}  // namespace
