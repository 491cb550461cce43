// What Python cannot reach of the registry snapshot: dependencies between executables, which the
// Python builder never declares, and the manifests the engine refuses before any Python call.

#include <gtest/gtest.h>

#include <stdexcept>

#include "brindlax/program/registry_snapshot.hpp"

namespace {

using namespace brindlax;
using program::ExecutableKind;
using program::ExecutableManifest;

// Only kind and name vary; version, digest and runtime are fixed, so two manifests of one kind and
// name share an identity until one is changed.
ExecutableManifest manifest(ExecutableKind kind, std::string name) {
    ExecutableManifest made;
    made.kind = kind;
    made.name = std::move(name);
    made.semantic_version = "1.0.0";
    made.implementation_digest = "sha256:abc";
    made.runtime = "native";
    return made;
}

// This factory makes no node; these tests only register and build, and never run.
graph::NodeFactoryFunction no_node() {
    return [](const std::string&, const json&, const graph::NodeContext&) {
        return std::unique_ptr<graph::GraphNode>();
    };
}

// Ignores the current value, so applying it to 1 and 2 gives 2.
graph::ReducerFunction keep_incoming() {
    return [](const json&, const json& incoming) { return incoming; };
}

TEST(RegistrySnapshot, ADependencyMustBeHeldUnderTheSameIdentity) {
    program::RegistrySnapshotBuilder builder;
    auto node = manifest(ExecutableKind::Node, "planner");
    auto needed = manifest(ExecutableKind::Reducer, "merge");
    // The identity is taken before the version bump, so the node depends on merge 1.0.0 while the
    // registry receives merge 2.0.0, and build must refuse.
    node.dependencies.push_back(needed.identity());
    needed.semantic_version = "2.0.0";
    builder.add_node(node, no_node(), json::object(), json::object(), {});
    builder.add_reducer(needed, keep_incoming());
    try {
        std::move(builder).build();
        FAIL() << "a dependency on merge 1.0.0 was accepted beside merge 2.0.0";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "node 'planner' depends on reducer 'merge' 1.0.0, which the registry does "
                     "not hold");
    }
}

TEST(RegistrySnapshot, AHeldDependencyBuilds) {
    program::RegistrySnapshotBuilder builder;
    auto node = manifest(ExecutableKind::Node, "planner");
    auto needed = manifest(ExecutableKind::Reducer, "merge");
    node.dependencies.push_back(needed.identity());
    builder.add_node(node, no_node(), json::object(), json::object(), {});
    builder.add_reducer(needed, keep_incoming());
    // Both executables count once, and the first executable in the manifest carries the dependency
    // on merge by name.
    const auto snapshot = std::move(builder).build();
    EXPECT_EQ(snapshot.identities().size(), 2u);
    EXPECT_EQ(snapshot.manifest()["executables"][0]["dependencies"][0]["name"], "merge");
}

TEST(RegistrySnapshot, RefusesManifestsThatCannotBeEntered) {
    program::RegistrySnapshotBuilder builder;
    // Three refusals: a node named program.await_input, a Node manifest given to add_reducer, and
    // an empty reducer function. None of them leaves an entry behind.
    EXPECT_THROW(builder.add_node(manifest(ExecutableKind::Node, "program.await_input"), no_node(),
                                  json::object(), json::object(), {}),
                 std::invalid_argument);
    EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Node, "merge"), keep_incoming()),
                 std::invalid_argument);
    EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Reducer, "merge"), {}),
                 std::invalid_argument);
    EXPECT_TRUE(std::move(builder).build().identities().empty());
}

TEST(RegistrySnapshot, TheGraphRegistryHoldsTheSnapshotsExecutables) {
    program::RegistrySnapshotBuilder builder;
    builder.add_reducer(manifest(ExecutableKind::Reducer, "merge"), keep_incoming());
    const auto registry = std::move(builder).build().graph_registry();
    // graph_registry looks reducers up by name: the registered one applies keep_incoming, and an
    // unknown name gives an empty result.
    ASSERT_TRUE(registry.reducer("merge"));
    EXPECT_EQ((*registry.reducer("merge"))(1, 2), 2);
    EXPECT_FALSE(registry.reducer("median"));
}

}  // namespace
