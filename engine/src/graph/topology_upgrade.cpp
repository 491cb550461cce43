// Rewrites a legacy (version 0) graph definition into the strict schema. The rules are in
// topology_upgrade.hpp; each one either keeps a value where the strict schema reads it, or
// keeps it as an "x-upgraded-" annotation, or refuses the definition. Nothing is dropped.

#include "brindlax/graph/topology_upgrade.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/node_names.hpp"
#include "definition_keys.hpp"

namespace brindlax::graph {
namespace {

namespace keys = definition_keys;

// Legacy spelling -> current key, per level.
struct Rename {
    const char* legacy;
    const char* current;
};
// Applied in this order to each edge. is_legacy_key reads this same table, so a spelling added
// here is also reported as legacy there.
constexpr Rename kEdgeRenames[] = {{"source", "from"}, {"target", "to"}, {"path_map", "routes"}};
constexpr const char* kEntryPoint = "entry_point";
constexpr const char* kFinishPoint = "finish_point";

// An empty path stands for the definition itself and drops the "path: " prefix. For example,
// refuse("edges", p) reads "...legacy graph definition: edges: p".
[[noreturn]] void refuse(const std::string& path, const std::string& problem) {
    throw std::invalid_argument("Cannot upgrade the legacy graph definition: " +
                                (path.empty() ? std::string() : path + ": ") + problem);
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Example: ("", "retry_policy") gives "retry_policy", and ("nodes.a", "cache") gives
// "nodes.a.cache".
std::string member_path(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

void rename(json& object, const Rename& rename, const std::string& path) {
    auto legacy = object.find(rename.legacy);
    if (legacy == object.end()) return;
    // Having both spellings is refused, so neither value can overwrite the other.
    if (object.contains(rename.current)) {
        refuse(path, std::string("it has both \"") + rename.current +
                         "\" and its legacy spelling \"" + rename.legacy + "\"");
    }
    // The value is moved out before erase, because erasing the key ends the life of the element
    // the iterator points at.
    json value = std::move(*legacy);
    object.erase(rename.legacy);
    object[rename.current] = std::move(value);
}

// Keys the strict schema does not know at this level were ignored by the legacy reader: keep
// each under "x-upgraded-<key>".
void annotate_ignored_keys(json& object, keys::Keys known, const std::string& path) {
    // Keys are gathered first and moved afterwards, since erasing and inserting while items() is
    // iterating would disturb the walk.
    std::vector<std::string> ignored;
    for (const auto& [key, value] : object.items()) {
        if (!keys::is_allowed(known, key)) ignored.push_back(key);
    }
    for (const auto& key : ignored) {
        const std::string annotation = std::string(UPGRADED_KEY_PREFIX) + key;
        // Moving the value would overwrite an existing annotation, so the definition is refused
        // instead.
        if (object.contains(annotation)) {
            refuse(member_path(path, key),
                   "its annotation \"" + annotation + "\" is taken already");
        }
        json value = std::move(object[key]);
        object.erase(key);
        object[annotation] = std::move(value);
    }
}

void upgrade_retry_policy(json& owner, const std::string& path) {
    auto policy = owner.find("retry_policy");
    // Only an object is annotated; any other retry_policy value is left as it is.
    if (policy != owner.end() && policy->is_object())
        annotate_ignored_keys(*policy, keys::kRetryPolicy, member_path(path, "retry_policy"));
}

// A legacy list of named entries, [{"name": "a", ...}, ...], becomes {"a": {...}, ...}. A
// plain string names an entry with no settings (legacy channels only).
json keyed_by_name(const json& list, const std::string& path, bool names_alone) {
    // Example: [{"name":"a","x":1}, "b"] with names_alone gives {"a":{"x":1},"b":{}}. The name
    // becomes the key and is erased from the entry.
    json keyed = json::object();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = path + "[" + std::to_string(i) + "]";
        json entry = list[i];
        if (names_alone && entry.is_string()) entry = json{{"name", entry}};
        auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string()) {
            refuse(where, std::string("a legacy ") + (names_alone ? "channel" : "node") +
                              " list names each entry with a string \"name\"" +
                              (names_alone ? " (or is the name itself)" : ""));
        }
        const std::string key = name->get<std::string>();
        // A repeated name is refused; keying by name would otherwise keep only the last entry.
        if (keyed.contains(key)) refuse(where, in_quotes(key) + " is listed twice");
        entry.erase("name");
        keyed[key] = std::move(entry);
    }
    return keyed;
}

void upgrade_channels(json& definition) {
    auto channels = definition.find("channels");
    if (channels == definition.end()) return;
    // Only an array is rewritten. An object is taken as already keyed, and any other type is left
    // alone and skipped below.
    if (channels->is_array()) *channels = keyed_by_name(*channels, "channels", true);
    if (!channels->is_object()) return;
    for (auto& [name, channel] : channels->items()) {
        if (channel.is_object()) annotate_ignored_keys(channel, keys::kChannel, "channels." + name);
    }
}

void upgrade_nodes(json& definition) {
    auto nodes = definition.find("nodes");
    if (nodes == definition.end()) return;
    if (nodes->is_array()) *nodes = keyed_by_name(*nodes, "nodes", false);
    if (!nodes->is_object()) return;
    for (auto& [name, node] : nodes->items()) {
        if (!node.is_object()) continue;
        const std::string path = "nodes." + name;
        annotate_ignored_keys(node, keys::kNode, path);
        // This runs after the node's own keys are annotated, so retry_policy and cache are only
        // reached here if kNode allows them at node level.
        upgrade_retry_policy(node, path);
        auto cache = node.find("cache");
        if (cache != node.end() && cache->is_object())
            annotate_ignored_keys(*cache, keys::kCache, path + ".cache");
    }
}

// A legacy path map may list its targets alone: each target is its own route key. `path` is
// where the list was written.
void upgrade_route_list(json& edge, const std::string& path) {
    auto routes = edge.find("routes");
    if (routes == edge.end() || !routes->is_array()) return;
    // Example: ["a","b"] becomes {"a":"a","b":"b"}. A repeated target only writes the same key
    // again.
    json keyed = json::object();
    for (std::size_t i = 0; i < routes->size(); ++i) {
        const json& target = (*routes)[i];
        if (!target.is_string()) {
            refuse(path + "[" + std::to_string(i) + "]",
                   "a path map listed as an array names nodes, not " +
                       std::string(target.type_name()));
        }
        keyed[target.get<std::string>()] = target;
    }
    *routes = std::move(keyed);
}

void upgrade_edge(json& edge, const std::string& path) {
    if (!edge.is_object()) return;
    // The path is chosen before the renames, so an error points at the key as it was written,
    // "path_map" or "routes".
    const std::string routes_path = path + (edge.contains("path_map") ? ".path_map" : ".routes");
    // The renames come first, so upgrade_route_list finds "routes" and annotate_ignored_keys does
    // not treat the legacy spellings as unknown.
    for (const auto& each : kEdgeRenames) rename(edge, each, path);
    upgrade_route_list(edge, routes_path);
    annotate_ignored_keys(edge, keys::kEdge, path);
}

// "entry_point" and "finish_point" name the first and last node; edges say the same now.
void upgrade_entry_and_finish(json& definition) {
    const bool has_entry = definition.contains(kEntryPoint);
    const bool has_finish = definition.contains(kFinishPoint);
    if (!has_entry && !has_finish) return;
    auto named_node = [&](const char* key) {
        const json& value = definition[key];
        if (!value.is_string())
            refuse(key, std::string("must name a node, not ") + value.type_name());
        return value.get<std::string>();
    };
    // operator[] creates "edges" as null when it is absent; that null then becomes an empty array.
    json& edges = definition["edges"];  // a legacy graph may give its edges by these alone
    if (edges.is_null()) edges = json::array();
    if (!edges.is_array()) {
        refuse("edges", std::string("must be an array to take the legacy \"") +
                            (has_entry ? kEntryPoint : kFinishPoint) + "\"");
    }
    if (has_entry) {
        // The entry edge goes first and the finish edge last. For example, entry_point "a" adds
        // {"from": START_NODE, "to": "a"} at index 0.
        edges.insert(edges.begin(), json{{"from", START_NODE}, {"to", named_node(kEntryPoint)}});
        definition.erase(kEntryPoint);
    }
    if (has_finish) {
        edges.push_back(json{{"from", named_node(kFinishPoint)}, {"to", END_NODE}});
        definition.erase(kFinishPoint);
    }
}

// Works on its own copy of the definition and returns it.
json upgrade_legacy(json definition) {
    // Removed here and set again at the end, so the result carries TOPOLOGY_SCHEMA_VERSION whether
    // or not the input had a version.
    definition.erase("schema_version");
    upgrade_channels(definition);
    upgrade_nodes(definition);
    upgrade_retry_policy(definition, "");
    if (auto edges = definition.find("edges"); edges != definition.end() && edges->is_array()) {
        for (std::size_t i = 0; i < edges->size(); ++i)
            upgrade_edge((*edges)[i], "edges[" + std::to_string(i) + "]");
    }
    // Runs after the edge loop, so the START and END edges it adds are already in the current
    // spelling and are not renamed again.
    upgrade_entry_and_finish(definition);
    // Graph-level keys are annotated last, after the earlier steps have removed entry_point and
    // finish_point.
    annotate_ignored_keys(definition, keys::kGraph, "");
    definition["schema_version"] = TOPOLOGY_SCHEMA_VERSION;
    return definition;
}

}  // namespace

// True for each legacy spelling this upgrade rewrites: the three edge keys and the two graph keys.
bool is_legacy_key(std::string_view key) {
    for (const auto& each : kEdgeRenames) {
        if (key == each.legacy) return true;
    }
    return key == kEntryPoint || key == kFinishPoint;
}

// A missing schema_version or the legacy version is upgraded, and the current version is returned
// unchanged. Anything else is refused, including a non-integer such as 1.0 or "1".
json GraphCompiler::upgrade_to_latest(const json& definition) {
    if (!definition.is_object()) {
        throw std::invalid_argument(std::string("A graph definition must be a JSON object, not ") +
                                    definition.type_name());
    }
    auto version = definition.find("schema_version");
    if (version == definition.end()) return upgrade_legacy(definition);
    if (version->is_number_integer()) {
        if (*version == TOPOLOGY_SCHEMA_VERSION) return definition;
        if (*version == LEGACY_SCHEMA_VERSION) return upgrade_legacy(definition);
    }
    throw std::invalid_argument("Cannot upgrade schema_version " + version->dump() +
                                ": this engine knows " + std::to_string(LEGACY_SCHEMA_VERSION) +
                                " (legacy) and " + std::to_string(TOPOLOGY_SCHEMA_VERSION));
}

}  // namespace brindlax::graph
