/*
 * Collects node types, reducers and conditions in a builder, checking and normalizing each
 * manifest as it is added, and freezes them into an immutable snapshot. The builder fills a
 * RegistryEntries held through unique_ptr. build() moves those entries into the snapshot's shared
 * State, checks that every declared dependency is held, and writes a manifest listing the
 * executables by kind and name. The manifest's canonical text and the digest of that text become
 * the snapshot's serialized form and fingerprint. Lookups go through name-keyed maps with
 * transparent comparison, and graph_registry() copies every entry into a fresh graph registry.
 */
#include "brindlax/program/registry_snapshot.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

constexpr int kManifestSchemaVersion = 1;
// Node type names with this prefix are refused in add_node, since the program commands use them.
constexpr const char* kCommandTypePrefix = "program.";

// Matches the whole text against MAJOR.MINOR.PATCH with an optional prerelease and build suffix.
// Numeric parts may not have leading zeros, so "1.02.3" fails while "0.0.0" and "1.2.3-rc.1+b5"
// pass.
bool is_semantic_version(const std::string& text) {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* pattern = new std::regex(
        R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)");
    return std::regex_match(text, *pattern);
}

// A name, digest, capability or effect: printable ASCII or UTF-8, no spaces or control bytes.
void require_token(const std::string& text, const std::string& what) {
    detail::require_non_empty(text, what);
    // Bytes are read unsigned, so UTF-8 lead and continuation bytes (0x80 and up) pass. Only bytes
    // up to and including the space, and DEL, are refused.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) {
            throw std::invalid_argument(what + " '" + text + "' holds a space or control byte");
        }
    }
    // The canonical writer serves only as an encoding check: its text is discarded, and an
    // std::invalid_argument it throws is reported as text that is not UTF-8.
    try {
        canonical_json_text(json(text));
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(what + " is not UTF-8");
    }
}

// Every entry is checked before sorting, so one bad token refuses the whole list. The result is
// ascending and without repeats, so ["b","a","b"] becomes ["a","b"], and an empty list stays
// empty.
std::vector<std::string> sorted_unique(std::vector<std::string> texts, const std::string& what) {
    for (const auto& text : texts) require_token(text, what);
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

// Works on the caller's copy of the manifest. The kind is compared first, so a manifest of the
// wrong kind is refused before its fields are looked at. Capabilities and effects are sorted and
// deduplicated in place, so two manifests that list the same sets in different orders give the
// same manifest entry and the same fingerprint.
void check_manifest(ExecutableManifest& manifest, ExecutableKind expected) {
    const std::string kind = detail::to_text(expected);
    if (manifest.kind != expected) {
        throw std::invalid_argument("a " + detail::to_text(manifest.kind) +
                                    " manifest cannot be added as a " + kind);
    }
    require_token(manifest.name, kind + " name");
    if (!is_semantic_version(manifest.semantic_version)) {
        throw std::invalid_argument("semantic_version of " + kind + " '" + manifest.name +
                                    "' must look like 1.2.3, not '" + manifest.semantic_version +
                                    "'");
    }
    require_token(manifest.implementation_digest, "implementation_digest of " + manifest.name);
    detail::require_non_empty(manifest.runtime, "runtime label of " + manifest.name);
    manifest.required_capabilities =
        sorted_unique(std::move(manifest.required_capabilities), "required capability");
    manifest.declared_effects =
        sorted_unique(std::move(manifest.declared_effects), "declared effect");
}

// Builds the fields shared by every kind: the identity fields, then runtime, the normalized
// capability and effect lists, and the guarantee's canonical text. Dependencies keep the order the
// manifest lists them in, each written as its identity.
json manifest_entry(const ExecutableManifest& manifest) {
    json entry = detail::identity_to_json(manifest.identity());
    entry["runtime"] = manifest.runtime;
    entry["required_capabilities"] = manifest.required_capabilities;
    entry["declared_effects"] = manifest.declared_effects;
    entry["execution_guarantee"] = detail::to_text(manifest.execution_guarantee);
    json dependencies = json::array();
    for (const auto& dependency : manifest.dependencies) {
        dependencies.push_back(detail::identity_to_json(dependency));
    }
    entry["dependencies"] = std::move(dependencies);
    return entry;
}

// Returns a pointer into the map, or nullptr when the name is absent. Lookup by string_view needs
// no std::string because the maps compare with std::less<>.
template <class Map>
auto find_entry(const Map& entries, std::string_view name) -> const typename Map::mapped_type* {
    const auto found = entries.find(name);
    return found == entries.end() ? nullptr : &found->second;
}

}  // namespace

namespace detail {
// Keyed by manifest name, so each kind holds at most one entry per name and iterates in ascending
// name order. That order fixes both the manifest's order and the order of identities().
struct RegistryEntries {
    std::map<std::string, NodeTypeEntry, std::less<>> nodes;
    std::map<std::string, ReducerEntry, std::less<>> reducers;
    std::map<std::string, ConditionEntry, std::less<>> conditions;
};
}  // namespace detail

// Held through a shared_ptr. build() fills the manifest, the text and the fingerprint before it
// returns the snapshot.
struct RegistrySnapshot::State {
    detail::RegistryEntries entries;
    json manifest;
    std::string canonical_text;
    std::string fingerprint;
};

// Starts with empty maps. build() also leaves a fresh empty set behind after it takes the entries.
RegistrySnapshotBuilder::RegistrySnapshotBuilder()
    : entries_(std::make_unique<detail::RegistryEntries>()) {}
RegistrySnapshotBuilder::RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder& RegistrySnapshotBuilder::operator=(RegistrySnapshotBuilder&&) noexcept =
    default;
RegistrySnapshotBuilder::~RegistrySnapshotBuilder() = default;

// A wrong kind, an invalid manifest, a reserved name, a missing factory or a duplicate name each
// throws std::invalid_argument before anything is stored, so a refused call leaves the builder
// unchanged.
void RegistrySnapshotBuilder::add_node(ExecutableManifest manifest,
                                       graph::NodeFactoryFunction factory, json config_schema,
                                       json node_effects, NodeIdentityResolver resolver) {
    check_manifest(manifest, ExecutableKind::Node);
    if (manifest.name.starts_with(kCommandTypePrefix)) {
        throw std::invalid_argument(
            "node type names that start with 'program.' are the program "
            "commands' own: '" +
            manifest.name + "' cannot be added");
    }
    if (!factory) throw std::invalid_argument("node type '" + manifest.name + "' has no factory");
    if (entries_->nodes.contains(manifest.name)) {
        throw std::invalid_argument("node type '" + manifest.name + "' is already in the registry");
    }
    canonical_json_text(config_schema);  // refuses values without a canonical text now
    canonical_json_text(node_effects);
    // The key is copied before the manifest is moved into the entry, because both are arguments of
    // one emplace and their order of evaluation is unspecified.
    std::string name = manifest.name;
    entries_->nodes.emplace(
        std::move(name),
        NodeTypeEntry{std::move(manifest), std::move(factory), std::move(config_schema),
                      std::move(node_effects), std::move(resolver)});
}

// Applies the same checks as add_node except the reserved prefix and the canonical-text checks.
void RegistrySnapshotBuilder::add_reducer(ExecutableManifest manifest,
                                          graph::ReducerFunction reducer) {
    check_manifest(manifest, ExecutableKind::Reducer);
    if (!reducer) throw std::invalid_argument("reducer '" + manifest.name + "' has no function");
    if (entries_->reducers.contains(manifest.name)) {
        throw std::invalid_argument("reducer '" + manifest.name + "' is already in the registry");
    }
    std::string name = manifest.name;
    entries_->reducers.emplace(std::move(name),
                               ReducerEntry{std::move(manifest), std::move(reducer)});
}

void RegistrySnapshotBuilder::add_condition(ExecutableManifest manifest,
                                            graph::ConditionFunction condition,
                                            std::optional<graph::ConditionSpec> spec) {
    check_manifest(manifest, ExecutableKind::Condition);
    if (!condition) {
        throw std::invalid_argument("condition '" + manifest.name + "' has no function");
    }
    if (entries_->conditions.contains(manifest.name)) {
        throw std::invalid_argument("condition '" + manifest.name + "' is already in the registry");
    }
    // Route keys are sorted and deduplicated so that the manifest lists them in a fixed order. A
    // condition without a spec is written with null route_keys in build().
    if (spec) {
        std::sort(spec->route_keys.begin(), spec->route_keys.end());
        spec->route_keys.erase(std::unique(spec->route_keys.begin(), spec->route_keys.end()),
                               spec->route_keys.end());
    }
    std::string name = manifest.name;
    entries_->conditions.emplace(
        std::move(name),
        ConditionEntry{std::move(manifest), std::move(condition), std::move(spec)});
}

// Consumes the builder: its maps are moved into the new state and it is given empty ones, so a
// throw below also leaves it empty. The manifest lists nodes (with config schema and node
// effects), then reducers, then conditions (with route_keys), each group in name order.
// Dependencies are checked only here, so executables may be added in any order; each dependency
// must equal, under ExecutableIdentity's ==, an identity the snapshot holds.
RegistrySnapshot RegistrySnapshotBuilder::build() && {
    auto state = std::make_shared<RegistrySnapshot::State>();
    state->entries = std::move(*entries_);
    entries_ = std::make_unique<detail::RegistryEntries>();
    RegistrySnapshot snapshot(state);

    json executables = json::array();
    for (const auto& [name, entry] : state->entries.nodes) {
        json described = manifest_entry(entry.manifest);
        described["config_schema"] = entry.config_schema;
        described["node_effects"] = entry.node_effects;
        executables.push_back(std::move(described));
    }
    for (const auto& [name, entry] : state->entries.reducers) {
        executables.push_back(manifest_entry(entry.manifest));
    }
    for (const auto& [name, entry] : state->entries.conditions) {
        json described = manifest_entry(entry.manifest);
        described["route_keys"] = entry.spec ? json(entry.spec->route_keys) : json(nullptr);
        executables.push_back(std::move(described));
    }
    // The snapshot already shares the state, so identities() and find() see the moved entries.
    // find() therefore has a manifest for every identity it is given here.
    const auto held = snapshot.identities();
    for (const auto& identity : held) {
        const auto manifest = snapshot.find(identity.kind, identity.name);
        for (const auto& dependency : manifest->dependencies) {
            if (std::find(held.begin(), held.end(), dependency) == held.end()) {
                throw std::invalid_argument(
                    detail::to_text(identity.kind) + " '" + identity.name + "' depends on " +
                    detail::to_text(dependency.kind) + " '" + dependency.name + "' " +
                    dependency.semantic_version + ", which the registry does not hold");
            }
        }
    }
    // Written only after the dependency check. A build() that throws returns no snapshot.
    state->manifest = {{"schema_version", kManifestSchemaVersion},
                       {"executables", std::move(executables)}};
    // The fingerprint is the digest of exactly the text that serialize_canonical() returns, so
    // equal manifests give equal fingerprints.
    state->canonical_text = canonical_json_text(state->manifest);
    state->fingerprint = sha256_digest(state->canonical_text);
    return snapshot;
}

// Lists nodes, then reducers, then conditions, each in name order, matching the manifest's order.
std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
    std::vector<ExecutableIdentity> identities;
    for (const auto& [name, entry] : state_->entries.nodes) {
        identities.push_back(entry.manifest.identity());
    }
    for (const auto& [name, entry] : state_->entries.reducers) {
        identities.push_back(entry.manifest.identity());
    }
    for (const auto& [name, entry] : state_->entries.conditions) {
        identities.push_back(entry.manifest.identity());
    }
    return identities;
}

// Returns a copy of the manifest, looked up only under the given kind: a name held under another
// kind gives nullopt.
std::optional<ExecutableManifest> RegistrySnapshot::find(ExecutableKind kind,
                                                         std::string_view name) const {
    switch (kind) {
        case ExecutableKind::Node:
            if (const auto* entry = node_type(name)) return entry->manifest;
            break;
        case ExecutableKind::Reducer:
            if (const auto* entry = reducer(name)) return entry->manifest;
            break;
        case ExecutableKind::Condition:
            if (const auto* entry = condition(name)) return entry->manifest;
            break;
    }
    return std::nullopt;
}

const NodeTypeEntry* RegistrySnapshot::node_type(std::string_view name) const {
    return find_entry(state_->entries.nodes, name);
}

const ReducerEntry* RegistrySnapshot::reducer(std::string_view name) const {
    return find_entry(state_->entries.reducers, name);
}

const ConditionEntry* RegistrySnapshot::condition(std::string_view name) const {
    return find_entry(state_->entries.conditions, name);
}

// Each call builds a new registry. Every entry is registered under its map name, and conditions
// carry their normalized spec.
graph::GraphRegistry RegistrySnapshot::graph_registry() const {
    graph::GraphRegistry registry(graph::GraphRegistry::Fallback::Isolated);
    for (const auto& [name, entry] : state_->entries.nodes)
        registry.register_type(name, entry.factory);
    for (const auto& [name, entry] : state_->entries.reducers) {
        registry.register_reducer(name, entry.reducer);
    }
    for (const auto& [name, entry] : state_->entries.conditions) {
        registry.register_condition(name, entry.condition, entry.spec);
    }
    return registry;
}

// Each returns state computed once in build(). serialize_canonical returns a copy of the stored
// text.
const std::string& RegistrySnapshot::fingerprint() const { return state_->fingerprint; }
const json& RegistrySnapshot::manifest() const { return state_->manifest; }
std::string RegistrySnapshot::serialize_canonical() const { return state_->canonical_text; }

}  // namespace brindlax::program
