#pragma once

// The executables a program may use, sealed: node types, reducers and conditions, each entered
// under a declared identity (kind, name, semantic version, implementation digest).
//
// RegistrySnapshotBuilder gathers them; build() seals them into a RegistrySnapshot, an immutable
// value that copies cheaply. The snapshot's manifest is a JSON document that describes every
// executable; its canonical text is serialize_canonical() and its digest is the fingerprint, so
// the fingerprint is the same in every process for the same executables and changes when any
// manifest does. docs/programs.md shows the manifest.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/condition_registry.hpp"
#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/node_factory.hpp"
#include "brindlax/graph/reducer_registry.hpp"
#include "brindlax/json.hpp"
#include "brindlax/program/program_enums.hpp"

namespace brindlax::program {

struct ExecutableIdentity {
    ExecutableKind kind = ExecutableKind::Node;
    std::string name;
    std::string semantic_version;
    std::string implementation_digest;

    bool operator==(const ExecutableIdentity&) const = default;
};

// What the registry knows of one executable.
struct ExecutableManifest {
    ExecutableKind kind = ExecutableKind::Node;
    std::string name;
    std::string semantic_version;       // MAJOR.MINOR.PATCH, with optional -pre and +build
    std::string implementation_digest;  // the caller's word for the code behind the name
    std::string runtime;                // where the executable runs, a label
    std::vector<std::string> required_capabilities;
    std::vector<std::string> declared_effects;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
    std::vector<ExecutableIdentity> dependencies;  // other executables of the snapshot it uses

    ExecutableIdentity identity() const {
        return {kind, name, semantic_version, implementation_digest};
    }
};

// The identities a node of this type uses beyond its own, read from the node's config; for
// example a node that runs a sub-graph names the sub-graph's executables.
using NodeIdentityResolver = std::function<std::vector<ExecutableIdentity>(const json& config)>;

struct NodeTypeEntry {
    ExecutableManifest manifest;
    graph::NodeFactoryFunction factory;
    json config_schema;             // a JSON Schema of the node's config
    json node_effects;              // what the node type itself says about its effects
    NodeIdentityResolver resolver;  // may be empty
};

struct ReducerEntry {
    ExecutableManifest manifest;
    graph::ReducerFunction reducer;
};

struct ConditionEntry {
    ExecutableManifest manifest;
    graph::ConditionFunction condition;
    std::optional<graph::ConditionSpec> spec;
};

namespace detail {
struct RegistryEntries;
}

class RegistrySnapshot {
  public:
    // Every executable's identity: nodes, then reducers, then conditions, each by name.
    std::vector<ExecutableIdentity> identities() const;
    std::optional<ExecutableManifest> find(ExecutableKind kind, std::string_view name) const;

    const NodeTypeEntry* node_type(std::string_view name) const;
    const ReducerEntry* reducer(std::string_view name) const;
    const ConditionEntry* condition(std::string_view name) const;

    // A graph registry with exactly the snapshot's executables (and, as every graph registry,
    // the graph format's built-ins behind them).
    graph::GraphRegistry graph_registry() const;

    // "sha256:<hex>" of serialize_canonical().
    const std::string& fingerprint() const;
    // {"schema_version": 1, "executables": [...]}: one entry per executable, in identities()
    // order.
    const json& manifest() const;
    std::string serialize_canonical() const;

  private:
    friend class RegistrySnapshotBuilder;
    struct State;
    explicit RegistrySnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// Gathers executables for one snapshot. Every add refuses (std::invalid_argument) a manifest of
// the wrong kind, an empty or malformed name, version or digest, a name already added for that
// kind, a node type name that starts with "program." (the program commands' own), and an empty
// function; the builder is unchanged then.
class RegistrySnapshotBuilder {
  public:
    RegistrySnapshotBuilder();
    RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept;
    RegistrySnapshotBuilder& operator=(RegistrySnapshotBuilder&&) noexcept;
    ~RegistrySnapshotBuilder();

    void add_node(ExecutableManifest manifest, graph::NodeFactoryFunction factory,
                  json config_schema, json node_effects, NodeIdentityResolver resolver);
    void add_reducer(ExecutableManifest manifest, graph::ReducerFunction reducer);
    void add_condition(ExecutableManifest manifest, graph::ConditionFunction condition,
                       std::optional<graph::ConditionSpec> spec);

    // Seals what was added. Refuses (std::invalid_argument) a dependency that names an
    // executable the snapshot does not hold under that identity.
    RegistrySnapshot build() &&;

  private:
    std::unique_ptr<detail::RegistryEntries> entries_;
};

}  // namespace brindlax::program
