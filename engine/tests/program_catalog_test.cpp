// What Python cannot reach of admission: the Python host always admits under one permissive
// profile and policy, so the checks that only a stricter profile, policy or admission makes are
// shown here.

#include "brindlax/program/program_catalog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "brindlax/graph/node.hpp"
#include "brindlax/program/program_compiler.hpp"
#include "program_test_config.hpp"

namespace {

using namespace brindlax;
using program::AdmissionProfile;
using program::AdmissionProfileBuilder;
using program::ExecutableKind;
using program::ExecutionGuarantee;
using program::PolicySnapshot;
using program::PolicySnapshotBuilder;
using program::ProgramAdmission;

// kBuild is both the compiler's build id and the catalog's, and kScope is both the admission's
// owner scope and the policy's.
constexpr const char* kBuild = "catalog-test";
constexpr const char* kScope = "team";

// A node that writes nothing, entered as a Recorded executable that requires "net.fetch" and
// declares "http.get".
class Quiet final : public graph::GraphNode {
  public:
    asio::awaitable<graph::NodeResult> execute(graph::NodeInput) override {
        co_return graph::NodeResult{};
    }
    std::string get_name() const override { return "quiet"; }
};

// Holds one node executable, "fetch" 1.0.0, built as Quiet. Its required capability, declared
// effect and Recorded guarantee are what each refusal test below turns against.
program::RegistrySnapshot registry() {
    program::ExecutableManifest fetch;
    fetch.kind = ExecutableKind::Node;
    fetch.name = "fetch";
    fetch.semantic_version = "1.0.0";
    fetch.implementation_digest = "sha256:abc";
    fetch.runtime = "native";
    fetch.required_capabilities = {"net.fetch"};
    fetch.declared_effects = {"http.get"};
    fetch.execution_guarantee = ExecutionGuarantee::Recorded;
    program::RegistrySnapshotBuilder builder;
    builder.add_node(fetch,
                     [](const std::string&, const json&, const graph::NodeContext&) {
                         return std::make_unique<Quiet>();
                     },
                     json::object(), json::object(), {});
    return std::move(builder).build();
}

program::ProgramBundle bundle(const program::RegistrySnapshot& snapshot) {
    // Compiles a one-node program, START to node 'f' of executable 'fetch', with a 1,000,000 step
    // limit. As the refusal messages show, the bundle carries fetch's capability, effect and
    // Recorded guarantee.
    return program::ProgramCompiler(snapshot, program_test::compiler_config(kBuild, 1'000'000))
        .compile(program::ProgramSource::from_javascript(
            "fetch.js",
            "const g = program.graph('g'); g.node('f', 'fetch'); g.edge(START, 'f'); "
            "program.entry(g);",
            {}, {}, {}));
}

// The defaults admit the bundle; each test changes one field to trigger one refusal.
struct Settings {
    ExecutionGuarantee minimum = ExecutionGuarantee::Unmanaged;
    bool allow_executable = true;
    bool allow_effect_mode = true;
    std::vector<std::string> denied;
};

// Builds a matching profile and policy. The policy names the built profile and kScope, allows
// exactly the capability and effect that fetch needs, and keeps its own minimum at Unmanaged, so
// only the profile's minimum from settings can refuse on guarantee.
ProgramAdmission admission(const program::RegistrySnapshot& snapshot, const Settings& settings) {
    AdmissionProfileBuilder profile;
    profile.id("strict-profile")
        .semantic_version("1.0.0")
        .registry(snapshot)
        .max_program_schema_version(1)
        .minimum_execution_guarantee(settings.minimum)
        .allow_source_kind(program::SourceKind::JavaScript);
    // Without the Declared effect mode the profile admits no program with effects, and fetch
    // declares http.get.
    if (settings.allow_effect_mode) profile.allow_effect_mode(program::EffectMode::Declared);
    if (settings.allow_executable) {
        // Allows every identity the snapshot holds, which here is only fetch.
        for (const auto& identity : snapshot.identities()) profile.allow_executable(identity);
    }
    AdmissionProfile built = std::move(profile).build();
    PolicySnapshotBuilder policy;
    policy.id("strict-policy")
        .semantic_version("1.0.0")
        .owner_scope(kScope)
        .admission_profile(built)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
        .allow_capability("net.fetch")
        .allow_effect("http.get");
    // Aggregate order: owner scope, profile, policy, then the capabilities this admission denies
    // on top of the policy.
    return {kScope, built, std::move(policy).build(), settings.denied};
}

// Starts from an empty in-memory store, so each catalog admits from scratch.
program::ProgramCatalog catalog(const program::RegistrySnapshot& snapshot) {
    return program::ProgramCatalog({std::make_shared<program::InMemoryProgramStore>(), snapshot,
                                    std::make_shared<program::EngineGenerationCache>(), kBuild});
}

// Why admission refuses the bundle under the settings `change` makes, or nothing.
std::string refusal(void (*change)(Settings&)) {
    // A fresh registry, catalog and bundle are made on every call, so no test sees another's
    // admissions.
    Settings settings;
    change(settings);
    const auto snapshot = registry();
    auto admitting = catalog(snapshot);
    // Only std::invalid_argument is caught and turned into its message; any other exception fails
    // the test.
    try {
        admitting.admit(bundle(snapshot), admission(snapshot, settings));
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(ProgramCatalog, AdmitsWhatProfileAndPolicyAllow) {
    EXPECT_EQ(refusal([](Settings&) {}), "");
}

// Fetch is Recorded, so raising the profile's minimum to Strict refuses the bundle.
TEST(ProgramCatalog, RefusesABundleWeakerThanTheProfilesGuarantee) {
    EXPECT_EQ(refusal([](Settings& s) { s.minimum = ExecutionGuarantee::Strict; }),
              "ProgramCatalog.admit: the bundle's execution guarantee is recorded, weaker than "
              "strict");
}

TEST(ProgramCatalog, RefusesAnExecutableTheProfileDoesNotAdmit) {
    EXPECT_EQ(refusal([](Settings& s) { s.allow_executable = false; }),
              "ProgramCatalog.admit: the admission profile does not admit node 'fetch'");
}

TEST(ProgramCatalog, RefusesEffectsWithoutTheDeclaredEffectMode) {
    EXPECT_EQ(refusal([](Settings& s) { s.allow_effect_mode = false; }),
              "ProgramCatalog.admit: the admission profile admits no program with effects");
}

// The policy allows net.fetch, yet the admission's own deny list wins.
TEST(ProgramCatalog, AnAdmissionCanDenyACapabilityThePolicyAllows) {
    EXPECT_EQ(refusal([](Settings& s) { s.denied = {"net.fetch"}; }),
              "ProgramCatalog.admit: the policy does not allow capability 'net.fetch'");
}

// Neither mismatch can be made through refusal(), since both alter an admission after it is built.
TEST(ProgramCatalog, RefusesAPolicyMadeForAnotherScopeOrProfile) {
    const auto snapshot = registry();
    auto admitting = catalog(snapshot);
    auto other_scope = admission(snapshot, {});
    // The policy was built for kScope, so changing only the admission's scope must refuse.
    other_scope.owner_scope = "elsewhere";
    EXPECT_THROW(admitting.admit(bundle(snapshot), other_scope), std::invalid_argument);
    auto other_profile = admission(snapshot, {});
    Settings recorded;
    recorded.minimum = ExecutionGuarantee::Recorded;
    // The bundle meets this profile's Recorded minimum, so the admission differs only in carrying
    // a profile other than the one its policy names.
    other_profile.profile = admission(snapshot, recorded).profile;
    EXPECT_THROW(admitting.admit(bundle(snapshot), other_profile), std::invalid_argument);
}

}  // namespace
