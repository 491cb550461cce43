// Reads a graph definition (docs/graph-format.md) into a CompiledGraph, collecting every
// problem as a Diagnostic instead of stopping at the first.

#include "brindlax/graph/graph_compiler.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/node_names.hpp"
#include "brindlax/graph/run_result.hpp"
#include "brindlax/graph/topology_upgrade.hpp"
#include "definition_keys.hpp"
#include "nested_compile.hpp"

namespace brindlax::graph {
namespace {

// check_name rejects these three, so no channel or node can take them.
bool is_reserved_name(const std::string& name) {
    return name == START_NODE || name == END_NODE || name == MARKER_KEY;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Given as the hint when a definition has an older shape: an array for channels or nodes, a legacy
// key, or a schema_version equal to LEGACY_SCHEMA_VERSION.
constexpr const char* kLegacyHint =
    "This looks like a legacy definition: upgrade_topology() rewrites it into the current schema";

// The compilation running on this thread, for the graphs its nodes hold (compile_nested).
struct Compilation {
    // Nested graphs compile against this same registry.
    const GraphRegistry& registry;
    // Refers to the outer reader's graph_.diagnostics, so nested findings end up in its list.
    std::vector<Diagnostic>& findings;
    // make_node sets this before each factory call, and compile_nested prefixes inner paths with
    // it.
    std::string node_path;  // the config path of the node being made
};
// Each thread has its own, so compilations on different threads do not mix; it is null while no
// read() runs on this thread.
thread_local Compilation* current_compilation = nullptr;

// Makes `compilation` the current one for its lifetime, and the enclosing one current again after.
class CompilationScope {
  public:
    // Remembers the enclosing compilation before replacing it, so nested scopes restore in stack
    // order.
    explicit CompilationScope(Compilation& compilation) : outer_(current_compilation) {
        current_compilation = &compilation;
    }
    // Runs during unwinding as well, so a throwing factory still leaves the outer compilation
    // current.
    ~CompilationScope() { current_compilation = outer_; }
    // A copy would restore outer_ a second time.
    CompilationScope(const CompilationScope&) = delete;
    CompilationScope& operator=(const CompilationScope&) = delete;

  private:
    Compilation* outer_;
};

// read() moves graph_ out and names_an_entry_ is never reset, so one reader holds the state of a
// single read.
class DefinitionReader {
  public:
    DefinitionReader(const NodeContext& context, const GraphRegistry& registry)
        : context_(context), registry_(registry) {}

    // Channels and nodes are read before edges because check_source and check_target look names up
    // in graph_.nodes. Subgraph namespaces are checked once every node exists.
    CompiledGraph read(const json& definition) {
        Compilation compilation{registry_, graph_.diagnostics, ""};
        const CompilationScope scope(compilation);
        // compilation_ points at a local, so it is valid only inside this call.
        compilation_ = &compilation;
        // A non-object gives nothing else to read, so reading stops here.
        if (!definition.is_object()) {
            error("E3", "",
                  std::string("A graph definition must be a JSON object, not ") +
                      definition.type_name(),
                  definition);
            return std::move(graph_);
        }
        // A wrong schema_version stops reading, since the rest would be judged by the wrong
        // schema. A missing one is accepted.
        if (!read_schema_version(definition)) return std::move(graph_);
        check_keys(definition, definition_keys::kGraph, "");
        read_name(definition);
        // A malformed policy becomes nullopt plus an error, and reading goes on.
        if (auto policy = definition.find("retry_policy"); policy != definition.end()) {
            graph_.retry_policy = read_retry_policy(*policy, "retry_policy");
        }
        read_channels(definition);
        read_nodes(definition);
        check_subgraph_namespaces();
        read_edges(definition);
        return std::move(graph_);
    }

  private:
    // Every finding made here has severity "error". The witness is the offending JSON value.
    void error(const char* code, std::string path, std::string message, json witness,
               const char* hint = "") {
        graph_.diagnostics.push_back(Diagnostic{code, "error", std::move(path), std::move(message),
                                                std::move(witness), hint});
    }

    // For example, "" and "jitter_pct" give "jitter_pct", while "nodes.a.retry_policy" and
    // "jitter_pct" give "nodes.a.retry_policy.jitter_pct".
    static std::string member_path(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

    // Keys other than the `known` ones and "x-" annotations are errors: a misspelt key would
    // otherwise be ignored silently.
    void check_keys(const json& object, definition_keys::Keys known, const std::string& path) {
        // Every unknown key is reported, not only the first.
        for (const auto& [key, value] : object.items()) {
            if (definition_keys::is_allowed(known, key)) continue;
            error("E3", member_path(path, key),
                  "Unknown key " + in_quotes(key) + " (annotations start with \"x-\")", value,
                  is_legacy_key(key) ? kLegacyHint : "");
        }
    }

    // Asking for number_float accepts any number, so 2 passes where a float is wanted. Other types
    // must match exactly. A string given for an object reads "X must be object, not string".
    bool is_type(const json& value, json::value_t type, const std::string& path, const char* what,
                 const char* hint = "") {
        if (value.type() == type || (type == json::value_t::number_float && value.is_number()))
            return true;
        error(
            "E3", path,
            std::string(what) + " must be " + json(type).type_name() + ", not " + value.type_name(),
            value, hint);
        return false;
    }

    // Returns false so the caller skips the entry.
    bool check_name(const std::string& name, const std::string& path, const char* what) {
        if (name.empty()) {
            error("E4", path, std::string(what) + " names must not be empty", name);
            return false;
        }
        if (is_reserved_name(name)) {
            error("E4", path, in_quotes(name) + " is a reserved name and cannot name a " + what,
                  name);
            return false;
        }
        return true;
    }

    bool read_schema_version(const json& definition) {
        auto version = definition.find("schema_version");
        if (version == definition.end()) return true;
        // is_number_integer is tested first because get<std::int64_t> throws on a string value.
        if (version->is_number_integer() && version->get<std::int64_t>() == TOPOLOGY_SCHEMA_VERSION)
            return true;
        error("E3", "schema_version",
              "This engine reads schema_version " + std::to_string(TOPOLOGY_SCHEMA_VERSION) +
                  ", not " + version->dump(),
              *version,
              version->is_number_integer() && *version == LEGACY_SCHEMA_VERSION ? kLegacyHint : "");
        return false;
    }

    // The name stays "graph" when it is missing or not a string.
    void read_name(const json& definition) {
        graph_.name = "graph";
        auto name = definition.find("name");
        if (name != definition.end() &&
            is_type(*name, json::value_t::string, "name", "The graph's name")) {
            graph_.name = name->get<std::string>();
        }
    }

    // An integer member of a retry policy, within [minimum, int32 max].
    void read_integer(const json& policy, const char* key, std::int64_t minimum,
                      const std::string& path, std::int32_t& target) {
        auto value = policy.find(key);
        if (value == policy.end()) return;
        const std::string where = member_path(path, key);
        // A float such as 1.5 fails is_number_integer and is reported rather than truncated.
        // Likewise -1 for max_retries or 3000000000 is out of range, and the target keeps its
        // prior value.
        if (!value->is_number_integer() || value->get<std::int64_t>() < minimum ||
            value->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            error("E3", where,
                  std::string(key) + " must be an integer from " + std::to_string(minimum) +
                      " to 2147483647",
                  *value);
            return;
        }
        // The range check above keeps the value within int32, so the cast keeps it exactly.
        target = static_cast<std::int32_t>(value->get<std::int64_t>());
    }

    // Both bounds are inclusive, and integers pass because is_number accepts them.
    void read_number(const json& policy, const char* key, double minimum, double maximum,
                     const std::string& path, float& target) {
        auto value = policy.find(key);
        if (value == policy.end()) return;
        // Written so that NaN, which compares false both ways, is out of range too.
        if (!value->is_number() ||
            !(value->get<double>() >= minimum && value->get<double>() <= maximum)) {
            error("E3", member_path(path, key),
                  std::string(key) + " must be a number from " + json(minimum).dump() + " to " +
                      json(maximum).dump(),
                  *value);
            return;
        }
        // Stored as float, so a double is narrowed to float precision.
        target = value->get<float>();
    }

    // Missing members keep RetryPolicy's defaults. A bad member is reported and left at its
    // default, yet the policy is still returned.
    std::optional<RetryPolicy> read_retry_policy(const json& value, const std::string& path) {
        if (!is_type(value, json::value_t::object, path, "A retry policy")) return std::nullopt;
        check_keys(value, definition_keys::kRetryPolicy, path);
        RetryPolicy policy;
        read_integer(value, "max_retries", 0, path, policy.max_retries);
        read_integer(value, "initial_delay_ms", 0, path, policy.initial_delay_ms);
        read_number(value, "backoff_multiplier", 0.0, 1000.0, path, policy.backoff_multiplier);
        read_integer(value, "max_delay_ms", 0, path, policy.max_delay_ms);
        read_number(value, "jitter_pct", 0.0, 100.0, path, policy.jitter_pct);
        return policy;
    }

    // enabled defaults to true and scope to Execution. Returns nullopt when enabled is false, so
    // the node gets no cache setting. A non-boolean enabled is reported and counts as true.
    std::optional<CacheScope> read_cache(const json& value, const std::string& path) {
        if (!is_type(value, json::value_t::object, path, "A cache setting")) return std::nullopt;
        check_keys(value, definition_keys::kCache, path);
        bool enabled = true;
        if (auto flag = value.find("enabled"); flag != value.end()) {
            if (is_type(*flag, json::value_t::boolean, member_path(path, "enabled"), "enabled"))
                enabled = flag->get<bool>();
        }
        CacheScope scope = CacheScope::Execution;
        if (auto named = value.find("scope"); named != value.end()) {
            // Comparing json with a literal is false for non-strings, so a scope such as 5 also
            // falls through to the error and stays Execution.
            if (*named == "reusable") {
                scope = CacheScope::Reusable;
            } else if (*named != "execution") {
                error("E3", member_path(path, "scope"),
                      "scope must be \"execution\" or \"reusable\"", *named);
            }
        }
        return enabled ? std::optional(scope) : std::nullopt;
    }

    // A missing "channels" is no error: the graph simply has none.
    void read_channels(const json& definition) {
        auto channels = definition.find("channels");
        if (channels == definition.end()) return;
        if (!is_type(*channels, json::value_t::object, "channels", "\"channels\"",
                     channels->is_array() ? kLegacyHint : ""))
            return;
        for (const auto& [name, spec] : channels->items()) {
            const std::string path = "channels." + name;
            if (!check_name(name, path, "channel")) continue;
            if (!is_type(spec, json::value_t::object, path, "A channel")) continue;
            check_keys(spec, definition_keys::kChannel, path);
            // The reducer defaults to "overwrite", and the initial value to "default" or null.
            CompiledChannel channel{"overwrite", nullptr, spec.value("default", json())};
            if (auto reducer = spec.find("reducer"); reducer != spec.end()) {
                if (is_type(*reducer, json::value_t::string, path + ".reducer", "A reducer")) {
                    channel.reducer_name = reducer->get<std::string>();
                }
            }
            // The lookup runs even after a non-string reducer was reported, then with "overwrite".
            // An unknown reducer still stores the channel, with a null reducer and the E6 finding.
            if (auto reducer = registry_.reducer(channel.reducer_name)) {
                channel.reducer = std::move(*reducer);
            } else {
                error("E6", path + ".reducer", "Unknown reducer " + in_quotes(channel.reducer_name),
                      channel.reducer_name);
            }
            graph_.channels.emplace(name, std::move(channel));
        }
    }

    // Unlike channels, "nodes" is required.
    void read_nodes(const json& definition) {
        auto nodes = definition.find("nodes");
        if (nodes == definition.end()) {
            error("E3", "nodes", "A graph definition needs a \"nodes\" object", nullptr);
            return;
        }
        if (!is_type(*nodes, json::value_t::object, "nodes", "\"nodes\"",
                     nodes->is_array() ? kLegacyHint : ""))
            return;
        for (const auto& [name, spec] : nodes->items()) read_node(name, spec);
    }

    // The node is stored even when its type is missing or unknown, so edges naming it raise no
    // second error.
    void read_node(const std::string& name, const json& spec) {
        const std::string path = "nodes." + name;
        if (!check_name(name, path, "node")) return;
        if (!is_type(spec, json::value_t::object, path, "A node")) return;
        check_keys(spec, definition_keys::kNode, path);
        // Starts with no type, an empty config, no node object and no retry or cache setting.
        CompiledNode node{"", json::object(), nullptr, std::nullopt, std::nullopt};
        if (auto config = spec.find("config"); config != spec.end()) {
            if (is_type(*config, json::value_t::object, path + ".config", "A node's config"))
                node.config = *config;
        }
        if (auto policy = spec.find("retry_policy"); policy != spec.end()) {
            node.retry_policy = read_retry_policy(*policy, path + ".retry_policy");
        }
        if (auto cache = spec.find("cache"); cache != spec.end())
            node.cache = read_cache(*cache, path + ".cache");

        auto type = spec.find("type");
        if (type == spec.end()) {
            error("E3", path + ".type", "Node " + in_quotes(name) + " needs a \"type\"", spec);
        } else if (is_type(*type, json::value_t::string, path + ".type", "A node type")) {
            node.type = type->get<std::string>();
            // A factory runs only once the type is a string, with whatever config was read,
            // possibly the empty default.
            node.node = make_node(name, node.type, node.config, path + ".type");
        }
        graph_.nodes.emplace(name, std::move(node));
    }

    // True only for nodes whose factory built a SubgraphNode. A node with an unknown type or a
    // failed factory does not count.
    bool is_subgraph(const std::string& name) const {
        const auto found = graph_.nodes.find(name);
        return found != graph_.nodes.end() &&
               dynamic_cast<const SubgraphNode*>(found->second.node.get()) != nullptr;
    }

    // A subgraph node keeps its checkpoint threads at "<thread>/<node>" and below (each of
    // several executions in one step at "<node>/<n>", a subgraph inside it further down), and
    // its nodes' events go by "<node>/<inner node>". Another subgraph node named in there would
    // share that node's checkpoints.
    void check_subgraph_namespaces() {
        // Each prefix before a slash is tested. For "x/y/z" that is "x", then "x/y". If "x" is a
        // subgraph node and so is "x/y/z", the error is reported once, and the break stops further
        // prefixes.
        for (const auto& [name, node] : graph_.nodes) {
            if (!is_subgraph(name)) continue;
            for (auto slash = name.find('/'); slash != std::string::npos;
                 slash = name.find('/', slash + 1)) {
                const std::string outer = name.substr(0, slash);
                if (!is_subgraph(outer)) continue;
                error("E4", "nodes." + name,
                      "The name of subgraph node " + in_quotes(name) +
                          " lies inside subgraph node " + in_quotes(outer) +
                          ", whose executions and inner nodes keep their checkpoints under '" +
                          outer + "/...': rename one of them",
                      name);
                break;
            }
        }
    }

    std::unique_ptr<GraphNode> make_node(const std::string& name, const std::string& type,
                                         const json& config, const std::string& path) {
        auto factory = registry_.node_factory(type);
        if (!factory) {
            error("E5", path,
                  "Unknown node type " + in_quotes(type) + " for node " + in_quotes(name), type);
            return nullptr;
        }
        // Set before the factory runs, because a factory that calls compile_nested reads it. An
        // inner finding at "nodes.n.type", under node "sub" with config key "graph", becomes
        // "nodes.sub.config.graph.nodes.n.type".
        compilation_->node_path = "nodes." + name + ".config";
        auto node = (*factory)(name, config, context_);
        // A factory that returns null is reported like an unknown type, under the same code.
        if (!node)
            error("E5", path,
                  "The factory of node type " + in_quotes(type) + " made no node for " +
                      in_quotes(name),
                  type);
        return node;
    }

    // "edges" is required and must be an array. Each element gets its own path, such as
    // "edges[2]".
    void read_edges(const json& definition) {
        auto edges = definition.find("edges");
        if (edges == definition.end()) {
            error("E3", "edges", "A graph definition needs an \"edges\" array", nullptr);
            return;
        }
        if (!is_type(*edges, json::value_t::array, "edges", "\"edges\"")) return;
        for (std::size_t i = 0; i < edges->size(); ++i)
            read_edge((*edges)[i], "edges[" + std::to_string(i) + "]");
        // names_an_entry_ is set even by an otherwise invalid edge from START_NODE, so this error
        // appears only when no edge names it at all.
        if (!names_an_entry_) {
            error("E3", "edges",
                  std::string("No edge leaves \"") + START_NODE +
                      "\", so the graph has nothing to run",
                  *edges);
        }
    }

    // An array "from" makes a barrier. A string "from" makes a conditional edge when "condition"
    // is present, and a plain edge otherwise.
    void read_edge(const json& edge, const std::string& path) {
        if (!is_type(edge, json::value_t::object, path, "An edge")) return;
        check_keys(edge, definition_keys::kEdge, path);
        auto from = edge.find("from");
        if (from == edge.end()) {
            error("E3", path + ".from", "An edge needs \"from\"", edge);
        } else if (from->is_array()) {
            read_barrier(edge, *from, path);
        } else if (is_type(*from, json::value_t::string, path + ".from", "\"from\"")) {
            names_an_entry_ = names_an_entry_ || *from == START_NODE;
            if (edge.contains("condition")) {
                read_conditional_edge(edge, from->get<std::string>(), path);
            } else {
                read_plain_edge(edge, from->get<std::string>(), path);
            }
        }
    }

    // A node an edge leaves: a node of the graph or START_NODE.
    bool check_source(const std::string& name, const std::string& path) {
        if (name == START_NODE || graph_.nodes.count(name)) return true;
        error("E8", path,
              "The edge leaves " + in_quotes(name) + ", which is not a node of the graph", name);
        return false;
    }

    // A node an edge enters: a node of the graph or END_NODE.
    bool check_target(const std::string& name, const std::string& path) {
        if (name == END_NODE || graph_.nodes.count(name)) return true;
        error("E8", path,
              "The edge enters " + in_quotes(name) + ", which is not a node of the graph", name);
        return false;
    }

    std::optional<std::string> read_target(const json& edge, const std::string& path) {
        auto to = edge.find("to");
        if (to == edge.end()) {
            error("E3", path + ".to", "An edge needs \"to\" (or \"condition\" and \"routes\")",
                  edge);
            return std::nullopt;
        }
        if (!is_type(*to, json::value_t::string, path + ".to", "\"to\"")) return std::nullopt;
        if (!check_target(to->get<std::string>(), path + ".to")) return std::nullopt;
        return to->get<std::string>();
    }

    // Source and target are both checked even when the first fails, so both errors surface.
    // Listing the same edge twice adds the target twice.
    void read_plain_edge(const json& edge, const std::string& from, const std::string& path) {
        if (edge.contains("routes"))
            error("E3", path + ".routes", "\"routes\" needs a \"condition\"", edge["routes"]);
        const bool source_ok = check_source(from, path + ".from");
        auto target = read_target(edge, path);
        if (source_ok && target) graph_.edges[from].targets.push_back(*target);
    }

    // A "to" beside a condition is reported, but the edge is still read through its routes.
    void read_conditional_edge(const json& edge, const std::string& from, const std::string& path) {
        if (edge.contains("to"))
            error("E3", path + ".to", "An edge has either \"to\" or \"condition\"", edge["to"]);
        const bool source_ok = check_source(from, path + ".from");
        ConditionalEdge conditional;
        std::optional<ConditionSpec> spec;
        // read_edge calls this only when "condition" is present, which the const operator[]
        // requires.
        const json& condition = edge["condition"];
        if (is_type(condition, json::value_t::string, path + ".condition", "A condition")) {
            conditional.condition = condition.get<std::string>();
            if (auto registered = registry_.condition(conditional.condition)) {
                conditional.choose = std::move(registered->function);
                spec = std::move(registered->spec);
            } else {
                error("E7", path + ".condition",
                      "Unknown condition " + in_quotes(conditional.condition), condition);
            }
        }
        // Failed routes drop the whole edge and skip the route-key check.
        if (!read_routes(edge, path, conditional.routes)) return;
        if (spec) check_route_keys(*spec, conditional, path);
        // An edge whose condition is not a string is dropped. One naming an unknown condition is
        // still added with a null choose, its E7 finding already recorded.
        if (source_ok && !conditional.condition.empty())
            graph_.edges[from].conditional.push_back(std::move(conditional));
    }

    // Valid routes are kept in `routes` even when others fail, but false makes the caller drop the
    // edge.
    bool read_routes(const json& edge, const std::string& path,
                     std::map<std::string, std::string>& routes) {
        auto found = edge.find("routes");
        if (found == edge.end()) {
            error("E3", path + ".routes", "A conditional edge needs \"routes\"", edge);
            return false;
        }
        if (!is_type(*found, json::value_t::object, path + ".routes", "\"routes\"")) return false;
        if (found->empty()) {
            error("E3", path + ".routes", "\"routes\" must name at least one route", *found);
            return false;
        }
        bool ok = true;
        for (const auto& [key, target] : found->items()) {
            const std::string where = path + ".routes." + key;
            if (!is_type(target, json::value_t::string, where, "A route's target") ||
                !check_target(target.get<std::string>(), where)) {
                ok = false;
                continue;
            }
            routes.emplace(key, target.get<std::string>());
        }
        return ok;
    }

    // Every key the condition declares must have a route. Extra route keys are not flagged.
    void check_route_keys(const ConditionSpec& spec, const ConditionalEdge& conditional,
                          const std::string& path) {
        for (const auto& key : spec.route_keys) {
            if (conditional.routes.count(key)) continue;
            error("E9", path + ".routes",
                  "Condition " + in_quotes(conditional.condition) + " can return " +
                      in_quotes(key) + ", which \"routes\" does not name",
                  key);
        }
    }

    // The sources must be distinct known nodes, not START_NODE, and at least two in number. The
    // join must be a node other than END_NODE, with one barrier per join. For from ["a","b"] and
    // to "c", "c" joins the edges of "a" and "b", and barriers["c"] becomes {a, b}.
    void read_barrier(const json& edge, const json& from, const std::string& path) {
        for (const char* key : {"condition", "routes"}) {
            if (edge.contains(key))
                error("E3", path + "." + key, "A barrier edge takes \"to\", not conditions",
                      edge[key]);
        }
        std::set<std::string> sources;
        bool ok = true;
        for (std::size_t i = 0; i < from.size(); ++i) {
            const std::string where = path + ".from[" + std::to_string(i) + "]";
            if (!is_type(from[i], json::value_t::string, where, "A barrier source")) {
                ok = false;
                continue;
            }
            const std::string source = from[i].get<std::string>();
            if (source == START_NODE) {
                error("E11", where,
                      std::string("\"") + START_NODE + "\" cannot be a barrier source", source);
                ok = false;
            } else if (!check_source(source, where)) {
                ok = false;
            } else if (!sources.insert(source).second) {
                error("E11", where, "Barrier source " + in_quotes(source) + " is listed twice",
                      source);
                ok = false;
            }
        }
        // Checked only when each source was valid, so ["a","a"] reports the duplicate and not also
        // a short list.
        if (ok && sources.size() < 2) {
            error("E11", path + ".from",
                  "A barrier waits for at least two nodes; use a plain edge for one", from);
            ok = false;
        }
        // The target is read even after a bad source, so its errors are reported too.
        auto join = read_target(edge, path);
        if (!join || !ok) return;
        if (*join == END_NODE) {
            error("E11", path + ".to", std::string("A barrier cannot enter \"") + END_NODE + "\"",
                  *join);
        } else if (graph_.barriers.count(*join)) {
            error(
                "E11", path + ".to",
                "Node " + in_quotes(*join) + " already has a barrier; list all its sources in one",
                *join);
        } else {
            // Each source's edge records the join, so finishing any source knows which barrier to
            // check.
            for (const auto& source : sources) graph_.edges[source].joins.push_back(*join);
            graph_.barriers.emplace(*join, std::move(sources));
            // The barrier's definition path, kept per join node.
            graph_.barrier_paths.emplace(*join, path);
        }
    }

    // Held by reference, so the caller's context and registry must outlive the reader.
    const NodeContext& context_;
    const GraphRegistry& registry_;
    Compilation* compilation_ = nullptr;  // while read() runs
    CompiledGraph graph_;
    bool names_an_entry_ = false;  // an edge leaves START_NODE, valid or not
};

// Only "error" findings are listed, each on its own line and indented two spaces by describe().
std::string describe_errors(const std::vector<Diagnostic>& diagnostics) {
    std::string text = "The graph definition has errors:";
    for (const auto& diagnostic : diagnostics) {
        if (diagnostic.severity == "error") text.append("\n").append(describe(diagnostic, "  "));
    }
    return text;
}

}  // namespace

// Findings of other severities do not count.
bool CompiledGraph::has_errors() const {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const Diagnostic& diagnostic) { return diagnostic.severity == "error"; });
}

// Each channel starts at its declared default, null when none was given.
GraphState CompiledGraph::initial_state() const {
    GraphState state;
    for (const auto& [name, channel] : channels) state.declare(name, channel.initial);
    return state;
}

// Without a registry, lookups fall back to the global one.
CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& context) {
    return compile(definition, context, GraphRegistry(GraphRegistry::Fallback::Global));
}

CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& context,
                                     const GraphRegistry& registry) {
    return DefinitionReader(context, registry).read(definition);
}

// Called standalone, it throws on errors. Inside a compilation, it adds the inner findings, with
// their paths prefixed, to the outer list and returns the graph even with errors. The outer read
// then reports them.
CompiledGraph compile_nested(const json& definition, const NodeContext& context,
                             const std::string& config_key) {
    Compilation* outer = current_compilation;
    if (!outer) {
        CompiledGraph alone = GraphCompiler::compile(definition, context);
        if (alone.has_errors()) throw GraphDefinitionError(std::move(alone.diagnostics));
        return alone;
    }
    // The nested graph uses the outer registry, so it sees the same node types, reducers and
    // conditions.
    CompiledGraph inner = GraphCompiler::compile(definition, context, outer->registry);
    const std::string prefix = outer->node_path + "." + config_key;
    for (Diagnostic finding : inner.diagnostics) {
        // An empty inner path becomes the prefix itself, for example "nodes.sub.config.graph".
        finding.path = finding.path.empty() ? prefix : prefix + "." + finding.path;
        outer->findings.push_back(std::move(finding));
    }
    return inner;
}

// describe_errors reads the diagnostics before the member moves them, since the base class is
// initialized first.
GraphDefinitionError::GraphDefinitionError(std::vector<Diagnostic> diagnostics)
    : std::runtime_error(describe_errors(diagnostics)), diagnostics_(std::move(diagnostics)) {}

}  // namespace brindlax::graph
