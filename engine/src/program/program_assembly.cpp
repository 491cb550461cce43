/*
 * Turns a script's program declaration into sealed graph cores plus diagnostics that place each
 * problem in the script. assemble_program first checks graph names, the single entry and requested
 * capabilities. Then, for each distinct graph, a CoreAssembler builds the core definition and
 * reports shape problems itself. When the definition is well formed, it also runs the graph
 * engine's compiler and validator against a checking registry whose factories record why they
 * refused a node. Only when no error was found does uses_of gather the executables, capabilities,
 * effects and execution guarantee the cores depend on.
 */
#include "program_assembly.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/graph_validator.hpp"
#include "brindlax/program/command_nodes.hpp"
#include "core_registry.hpp"

namespace brindlax::program::detail {
namespace {

// P8 marks problems in how the script shaped the program; findings of the graph engine keep their
// own codes.
constexpr const char* kShapeCode = "P8";
constexpr const char* kCommandTypePrefix = "program.";

// The witness each diagnostic carries: where in the script the item was declared and the value at
// fault, or null.
json witness(const std::string& source_id, ScriptPosition at, json value) {
    return {{"source_id", source_id},
            {"line", at.line},
            {"column", at.column},
            {"value", std::move(value)}};
}

// core_path("main", "nodes.a") gives "cores.main.nodes.a"; an empty path gives "cores.main", the
// graph itself.
std::string core_path(const std::string& graph, const std::string& path) {
    return "cores." + graph + (path.empty() ? "" : "." + path);
}

// Collects one graph's definition and findings.
class CoreAssembler {
  public:
    // Holds references only. The graph, registry, names, source id and assembly must outlive the
    // assembler, which holds within one iteration of assemble_program's loop.
    CoreAssembler(const DeclaredGraph& graph, const RegistrySnapshot& registry,
                  const std::set<std::string>& graph_names, const std::string& source_id,
                  ProgramAssembly& assembly)
        : graph_(graph),
          registry_(registry),
          graph_names_(graph_names),
          source_id_(source_id),
          assembly_(assembly) {}

    // Builds the definition in the graph format's shape and keeps only the retry_policy and x-*
    // options. Duplicate channels and nodes are reported, but the later one still overwrites the
    // earlier, so a complete definition is returned even when problems were found.
    json definition(std::uint32_t core_schema_version) {
        json definition = {{"schema_version", core_schema_version},
                           {"name", graph_.name},
                           {"channels", json::object()},
                           {"nodes", json::object()},
                           {"edges", json::array()}};
        for (const auto& [key, value] : graph_.options.items()) {
            if (key == "retry_policy" || key.starts_with("x-")) {
                definition[key] = value;
            } else {
                shape(graph_.at, "graph option '" + key + "' is not one of retry_policy or x-*",
                      key);
            }
        }
        for (const auto& channel : graph_.channels) {
            require_text(channel, "reducer", "channel", "channels." + channel.name);
            if (definition["channels"].contains(channel.name)) {
                shape(channel.at, "channel '" + channel.name + "' is declared twice",
                      "channels." + channel.name);
            }
            definition["channels"][channel.name] = channel.spec;
        }
        for (const auto& node : graph_.nodes) {
            const std::string path = "nodes." + node.name;
            // A missing type, or one that is not text, marks the definition malformed, which keeps
            // validate from compiling it; duplicates do not.
            if (!node.spec.contains("type")) {
                shape(node.at, "node '" + node.name + "' names no type", path + ".type");
                malformed_ = true;
            }
            require_text(node, "type", "node", path);
            if (node.spec.contains("config") && !node.spec["config"].is_object()) {
                shape(node.at,
                      "node '" + node.name + "' has config " + described(node.spec["config"]) +
                          ", not an object",
                      path + ".config");
                malformed_ = true;
            }
            if (definition["nodes"].contains(node.name)) {
                shape(node.at, "node '" + node.name + "' is declared twice", "nodes." + node.name);
            }
            definition["nodes"][node.name] = node.spec;
            // Channels are all added before any node, so check_node sees every channel this graph
            // declares.
            check_node(node, definition["channels"]);
        }
        for (const auto& edge : graph_.edges) {
            // A missing condition counts as the empty string, so only a condition that is present
            // and is not text is a problem.
            const json& condition = edge.edge.contains("condition") ? edge.edge["condition"] : "";
            if (!condition.is_string()) {
                shape(edge.at, "an edge has condition " + described(condition) + ", not a name",
                      "edges[" + std::to_string(definition["edges"].size()) + "].condition");
                malformed_ = true;
            }
            definition["edges"].push_back(edge.edge);
        }
        return definition;
    }

    // Whether the definition has a part of the wrong JSON type, which the graph engine's
    // compiler cannot read.
    bool malformed() const { return malformed_; }

    // The graph engine's findings about the definition, placed in the script.
    void validate(const json& definition, const graph::GraphRegistry& registry,
                  const std::map<std::string, std::string>& refusals) {
        // Compiling calls the checking registry's factories, which write any refusal into the map
        // that refusals refers to; the findings are then translated into script paths.
        const auto compiled = graph::GraphCompiler::compile(definition, {}, registry);
        for (const auto& finding : graph::GraphValidator::validate(compiled).diagnostics) {
            const std::string path = core_path(graph_.name, finding.path);
            // A finding is skipped when a diagnostic already has its path. So a problem this
            // assembler reported itself, such as an unknown node type at nodes.X.type, is not
            // repeated by the engine.
            const bool seen =
                std::any_of(assembly_.diagnostics.begin(), assembly_.diagnostics.end(),
                            [&](const ProgramDiagnostic& found) { return found.path == path; });
            if (seen) continue;
            const auto refused = refusal_of(finding, refusals);
            assembly_.diagnostics.push_back(
                {finding.code, path, refused ? *refused : finding.message,
                 witness(source_id_, position_of(finding.path), finding.witness),
                 finding.severity});
        }
    }

  private:
    // A value as a finding quotes it: its JSON text, cut short, and its type.
    static std::string described(const json& value) {
        // Invalid UTF-8 is replaced instead of throwing. A 100-byte dump keeps its first 40 bytes
        // plus "...", then the type in parentheses, for example " (array)".
        std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (text.size() > 40) text = text.substr(0, 40) + "...";
        return text + " (" + value.type_name() + ")";
    }

    // A field of an item's spec that must name an executable.
    void require_text(const DeclaredItem& item, const char* field, const char* what,
                      const std::string& path) {
        // Only a field that is present and not text is reported here; a missing field is left to
        // other checks.
        if (!item.spec.contains(field) || item.spec[field].is_string()) return;
        shape(item.at,
              std::string(what) + " '" + item.name + "' has " + field + " " +
                  described(item.spec[field]) + ", not a name",
              path + "." + field);
        malformed_ = true;
    }

    void shape(ScriptPosition at, std::string message, const std::string& path) {
        assembly_.diagnostics.push_back({kShapeCode, core_path(graph_.name, path),
                                         std::move(message), witness(source_id_, at, nullptr),
                                         "error"});
    }

    // Types that start with "program." go to check_command. Any other type must be a node type of
    // the snapshot, otherwise an E5 diagnostic is added whose witness is the type name.
    void check_node(const DeclaredItem& node, const json& channels) {
        const json& type = node.spec.contains("type") ? node.spec["type"] : json();
        if (!type.is_string()) return;  // the graph compiler reports the shape
        const std::string& name = type.get_ref<const std::string&>();
        const std::string path = "nodes." + node.name + ".type";
        if (name.starts_with(kCommandTypePrefix)) {
            check_command(node, name, channels);
        } else if (!registry_.node_type(name)) {
            assembly_.diagnostics.push_back({"E5", core_path(graph_.name, path),
                                             "Node '" + node.name + "' has type '" + name +
                                                 "', which the program's registry does not hold",
                                             witness(source_id_, node.at, name), "error"});
        }
    }

    void check_command(const DeclaredItem& node, const std::string& type, const json& channels) {
        // A missing config becomes an empty object, so none of the channel or graph checks below
        // fires for it.
        const json config = node.spec.value("config", json::object());
        if (!config.is_object()) return;  // the command's factory reports it
        // Reports a named channel that this graph does not declare; a key that is missing or not
        // text is not checked here.
        const auto channel = [&](const char* key) {
            if (config.contains(key) && config[key].is_string() &&
                !channels.contains(config[key].get<std::string>())) {
                shape(node.at,
                      "node '" + node.name + "' names channel '" + config[key].get<std::string>() +
                          "' as its " + key + ", which graph '" + graph_.name +
                          "' does not declare",
                      "nodes." + node.name + ".config." + key);
            }
        };
        channel("writes");
        channel("reads");
        // Only the call-graph command names another graph. The name is checked against every graph
        // the program declares, this one included.
        if (type == kCallGraphType && config.contains("graph") && config["graph"].is_string() &&
            !graph_names_.contains(config["graph"].get<std::string>())) {
            shape(node.at,
                  "node '" + node.name + "' calls graph '" + config["graph"].get<std::string>() +
                      "', which the program does not declare",
                  "nodes." + node.name + ".config.graph");
        }
    }

    // The factory's own words when it refused the node's config.
    static std::optional<std::string> refusal_of(
        const graph::Diagnostic& finding, const std::map<std::string, std::string>& refusals) {
        // Only E5 findings at a node path can be refusals. For "nodes.fetch.type" the node name is
        // the text between "nodes." and the last dot, "fetch".
        if (finding.code != "E5" || !finding.path.starts_with("nodes.")) return std::nullopt;
        const std::string node = finding.path.substr(6, finding.path.rfind('.') - 6);
        const auto found = refusals.find(node);
        if (found == refusals.end()) return std::nullopt;
        return found->second;
    }

    // Where in the script the item at a definition path was declared.
    ScriptPosition position_of(const std::string& path) const {
        // Edge paths carry their index: "edges[2].condition" gives 2, because stoul stops at the
        // bracket. An index past the declared edges falls through to the item search.
        if (path.starts_with("edges[")) {
            const std::size_t index = std::stoul(path.substr(6));
            if (index < graph_.edges.size()) return graph_.edges[index].at;
        }
        // Picks the longest item key that the path equals or extends with a dotted field. With
        // nodes "a" and "a.b", "nodes.a.b.type" maps to "a.b", and "nodes.ab" never matches "a".
        const auto find = [&](const std::vector<DeclaredItem>& items,
                              const std::string& prefix) -> std::optional<ScriptPosition> {
            std::optional<ScriptPosition> best;
            std::size_t longest = 0;
            for (const auto& item : items) {
                const std::string key = prefix + item.name;
                if ((path == key || path.starts_with(key + ".")) && key.size() > longest) {
                    best = item.at;
                    longest = key.size();
                }
            }
            return best;
        };
        if (auto at = find(graph_.nodes, "nodes.")) return *at;
        if (auto at = find(graph_.channels, "channels.")) return *at;
        // A path that matches no edge, node or channel falls back to where the graph was declared.
        return graph_.at;
    }

    const DeclaredGraph& graph_;
    const RegistrySnapshot& registry_;
    const std::set<std::string>& graph_names_;
    const std::string& source_id_;
    ProgramAssembly& assembly_;
    // Set only for parts of the wrong JSON type, never for duplicates or unknown names.
    bool malformed_ = false;
};

// The registry the sealed cores are checked against: the snapshot's executables and the
// program commands. A factory that refuses a node's config makes no node, and its reason is
// kept so the finding can tell it.
graph::GraphRegistry checking_registry(
    const RegistrySnapshot& registry,
    std::shared_ptr<std::map<std::string, std::string>> refusals) {
    // Wraps each node factory so that an exception becomes a null node, and the first line of its
    // message is kept under the node's name. refusal_of later puts this reason in place of the
    // matching E5 finding's message.
    const auto refusing = [refusals](graph::NodeFactoryFunction factory, const std::string&) {
        return graph::NodeFactoryFunction(
            [factory = std::move(factory), refusals](
                const std::string& name, const json& config,
                const graph::NodeContext& context) -> std::unique_ptr<graph::GraphNode> {
                try {
                    return factory(name, config, context);
                } catch (const std::exception& error) {
                    std::string reason = error.what();
                    (*refusals)[name] = reason.substr(0, reason.find('\n'));
                    return nullptr;
                }
            });
    };
    // Passes no child runs, since this registry is only used to compile and validate here.
    return core_registry(registry, nullptr, refusing);
}

// Takes the larger enum value, so a larger ExecutionGuarantee counts as the weaker one; each
// at_most call in uses_of can only keep or raise it.
ExecutionGuarantee weaker(ExecutionGuarantee a, ExecutionGuarantee b) { return std::max(a, b); }

// A field that names something; empty when it is missing or not a text.
std::string name_in(const json& object, const char* field) {
    if (!object.is_object() || !object.contains(field) || !object[field].is_string()) return {};
    return object[field].get<std::string>();
}

// Every capability a program requests must be one that an executable of the registry requires:
// a host allows no other.
void check_requested_capabilities(const ProgramDeclaration& declaration,
                                  const RegistrySnapshot& registry, const std::string& source_id,
                                  ProgramAssembly& assembly) {
    // Gathers every capability any executable of the snapshot requires, whether or not the program
    // uses that executable.
    std::set<std::string> known;
    for (const auto& identity : registry.identities()) {
        const auto manifest = registry.find(identity.kind, identity.name);
        known.insert(manifest->required_capabilities.begin(),
                     manifest->required_capabilities.end());
    }
    for (const auto& graph : declaration.graphs) {
        for (const auto& node : graph.nodes) {
            // Only capability-request nodes are checked, and only a string capability is compared;
            // other shapes are not checked here.
            if (node.spec.value("type", json()) != kRequestCapabilityType) continue;
            const json config = node.spec.value("config", json::object());
            const json capability =
                config.is_object() ? config.value("capability", json()) : json();
            if (capability.is_string() && !known.contains(capability.get<std::string>())) {
                assembly.diagnostics.push_back(
                    {kShapeCode, core_path(graph.name, "nodes." + node.name + ".config.capability"),
                     "node '" + node.name + "' requests capability '" +
                         capability.get<std::string>() +
                         "', which no executable of the registry requires, so no host allows it",
                     witness(source_id, node.at, capability), "error"});
            }
        }
    }
}

// The entry: exactly one, of a declared graph, with known options.
json read_entry(const ProgramDeclaration& declaration, const std::string& source_id,
                ProgramAssembly& assembly) {
    // Each problem is an error placed at the entry call's position, or with no position when there
    // is no entry.
    const auto problem = [&](ScriptPosition at, std::string message) {
        assembly.diagnostics.push_back(
            script_diagnostic(kShapeCode, std::move(message), source_id, at));
    };
    // With no entry, program stays null; the graphs are still assembled and the error blocks the
    // result.
    if (declaration.entries.empty()) {
        problem({}, "the program names no entry: call program.entry(graph) once");
        return nullptr;
    }
    // Every entry after the first is reported, but only the first one is read.
    for (std::size_t i = 1; i < declaration.entries.size(); ++i) {
        problem(declaration.entries[i].at, "the program names its entry more than once");
    }
    const DeclaredEntry& entry = declaration.entries.front();
    json output = nullptr;
    for (const auto& [key, value] : entry.options.items()) {
        if (key != "output") {
            problem(entry.at, "program.entry() option '" + key + "' is not 'output'");
        } else if (!value.is_string()) {
            problem(entry.at, "program.entry() option 'output' must name a channel");
        } else {
            output = value;
        }
    }
    const auto graph = std::find_if(declaration.graphs.begin(), declaration.graphs.end(),
                                    [&](const DeclaredGraph& g) { return g.name == entry.graph; });
    // The output check needs a text output and a declared entry graph; an entry naming an
    // undeclared graph skips it.
    if (output.is_string() && graph != declaration.graphs.end() &&
        std::none_of(graph->channels.begin(), graph->channels.end(),
                     [&](const DeclaredItem& channel) { return channel.name == output; })) {
        problem(entry.at, "program.entry() output '" + output.get<std::string>() +
                              "' is not a channel of graph '" + entry.graph + "'");
    }
    // Returned even when problems were found; those live in diagnostics, not in this value.
    return {{"entry", entry.graph}, {"output", output}};
}

}  // namespace

// Only severity "error" counts, so engine findings of any other severity do not block the uses
// step.
bool ProgramAssembly::has_errors() const {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const ProgramDiagnostic& found) { return found.severity == "error"; });
}

// The path is the source id alone when line is 0, otherwise "source:line:column", for example
// "main.js:3:7".
ProgramDiagnostic script_diagnostic(std::string code, std::string message,
                                    const std::string& source_id, ScriptPosition at, json value) {
    std::string path = source_id;
    if (at.line != 0) {
        path.append(":").append(std::to_string(at.line));
        path.append(":").append(std::to_string(at.column));
    }
    return {std::move(code), std::move(path), std::move(message),
            witness(source_id, at, std::move(value)), "error"};
}

ProgramAssembly assemble_program(const ProgramDeclaration& declaration,
                                 const RegistrySnapshot& registry, const std::string& source_id,
                                 std::uint32_t core_schema_version) {
    ProgramAssembly assembly;
    // With no graph, assembly returns at once: no entry, capability or core checks run.
    if (declaration.graphs.empty()) {
        assembly.diagnostics.push_back(script_diagnostic(
            kShapeCode, "the program declares no graph: program.graph(name) makes one", source_id,
            {}));
        return assembly;
    }
    std::set<std::string> graph_names;
    for (const auto& graph : declaration.graphs) {
        // A second graph with a name already seen is reported here and skipped by the sealing loop
        // below.
        if (!graph_names.insert(graph.name).second) {
            assembly.diagnostics.push_back({kShapeCode, core_path(graph.name, ""),
                                            "graph '" + graph.name + "' is declared twice",
                                            witness(source_id, graph.at, graph.name), "error"});
        }
    }
    assembly.program = read_entry(declaration, source_id, assembly);
    check_requested_capabilities(declaration, registry, source_id, assembly);

    auto refusals = std::make_shared<std::map<std::string, std::string>>();
    const graph::GraphRegistry checking = checking_registry(registry, refusals);
    std::set<std::string> sealed;
    for (const auto& graph : declaration.graphs) {
        // Only the first graph of a duplicated name is assembled and sealed.
        if (!sealed.insert(graph.name).second) continue;
        CoreAssembler core(graph, registry, graph_names, source_id, assembly);
        json definition = core.definition(core_schema_version);
        // Cleared before each graph so that a refusal recorded for a node of the same name in an
        // earlier graph is not taken for this graph's.
        refusals->clear();
        // A malformed definition is still sealed, but it is not compiled, since the compiler
        // cannot read it.
        if (!core.malformed()) core.validate(definition, checking, *refusals);
        assembly.cores.push_back(seal_core_definition(graph.name, std::move(definition)));
    }
    // Uses are computed only when no error exists, so a failed assembly leaves executables,
    // capabilities, effects and the guarantee at their defaults.
    if (!assembly.has_errors()) {
        ProgramUses uses = uses_of(assembly.cores, registry);
        assembly.executables = std::move(uses.executables);
        assembly.required_capabilities = std::move(uses.required_capabilities);
        assembly.declared_effects = std::move(uses.declared_effects);
        assembly.execution_guarantee = uses.execution_guarantee;
    }
    return assembly;
}

// Works from the sealed cores and records each reducer, node type and condition the snapshot
// holds. A capability request adds its capability, and it caps the guarantee at Recorded, as
// awaiting input does. A run-definition node makes every executable's guarantee count, whether
// used or not.
ProgramUses uses_of(const std::vector<SealedCoreDefinition>& cores,
                    const RegistrySnapshot& registry) {
    ProgramUses uses;
    std::set<std::pair<ExecutableKind, std::string>> used;
    std::set<std::string> capabilities;
    bool defines_at_run_time = false;
    const auto at_most = [&uses](ExecutionGuarantee guarantee) {
        uses.execution_guarantee = weaker(uses.execution_guarantee, guarantee);
    };
    for (const auto& core : cores) {
        const json channels = core.definition.value("channels", json::object());
        const json nodes = core.definition.value("nodes", json::object());
        const json edges = core.definition.value("edges", json::array());
        for (const auto& [name, channel] : channels.items()) {
            std::string reducer = name_in(channel, "reducer");
            if (registry.reducer(reducer))
                used.emplace(ExecutableKind::Reducer, std::move(reducer));
        }
        for (const auto& [name, node] : nodes.items()) {
            const std::string type = name_in(node, "type");
            if (registry.node_type(type)) used.emplace(ExecutableKind::Node, type);
            if (type == kRequestCapabilityType) {
                capabilities.insert(name_in(node.value("config", json()), "capability"));
                at_most(ExecutionGuarantee::Recorded);
            }
            if (type == kAwaitInputType) at_most(ExecutionGuarantee::Recorded);
            defines_at_run_time = defines_at_run_time || type == kRunDefinitionType;
        }
        for (const auto& edge : edges) {
            std::string condition = name_in(edge, "condition");
            if (registry.condition(condition)) {
                used.emplace(ExecutableKind::Condition, std::move(condition));
            }
        }
    }
    std::set<std::string> effects;
    for (const auto& identity : registry.identities()) {
        const auto manifest = registry.find(identity.kind, identity.name);
        if (defines_at_run_time) at_most(manifest->execution_guarantee);
        // Iterating the snapshot's identities, rather than the used set, keeps executables in the
        // snapshot's order.
        if (!used.contains({identity.kind, identity.name})) continue;
        uses.executables.push_back(identity);
        capabilities.insert(manifest->required_capabilities.begin(),
                            manifest->required_capabilities.end());
        effects.insert(manifest->declared_effects.begin(), manifest->declared_effects.end());
        at_most(manifest->execution_guarantee);
    }
    // The sets make both lists sorted and free of duplicates.
    uses.required_capabilities.assign(capabilities.begin(), capabilities.end());
    uses.declared_effects.assign(effects.begin(), effects.end());
    return uses;
}

}  // namespace brindlax::program::detail
