/*
 * Builds, as JSON, a description of the JavaScript authoring vocabulary: the language allowed, the
 * globals, the members of `program` and of a graph builder, and the commands. Each helper returns
 * one section, and javascript_authoring_capability_manifest joins them under fixed keys. The text
 * is fixed data: nothing here reads the prelude or the registry, so a change to the vocabulary in
 * authoring_prelude.cpp has to be matched here by hand.
 */
#include "brindlax/program/authoring_manifest.hpp"

namespace brindlax::program {
namespace {

// Every entry has the same three keys: name is the JavaScript expression, signature its call form
// with ? marking an optional argument and -> the result, and meaning the prose.
json entry(const char* name, const char* signature, const char* meaning) {
    return {{"name", name}, {"signature", signature}, {"meaning", meaning}};
}

// Adds node_type to an entry: the type string that the prelude's command.* functions put in the
// spec they return, so command.awaitInput is paired with "program.await_input".
json command_entry(const char* name, const char* node_type, const char* signature,
                   const char* meaning) {
    json described = entry(name, signature, meaning);
    described["node_type"] = node_type;
    return described;
}

// Describes the script dialect: the builtins listed as available, those listed as removed, and why
// they are removed. The lists are text only: nothing in this function removes or checks a builtin.
json language() {
    return {{"dialect", "ECMAScript 2023 script (not a module)"},
            {"available",
             {"Object",  "Function", "Array", "String",  "Number",   "Boolean",   "Symbol",
              "BigInt",  "Math",     "JSON",  "RegExp",  "Map",      "Set",       "WeakMap",
              "WeakSet", "Promise",  "Error", "Reflect", "Iterator", "globalThis"}},
            {"removed",
             {"eval", "Function constructor", "import()", "import and export statements", "Date",
              "Math.random", "WeakRef", "FinalizationRegistry", "std", "os", "performance"}},
            {"why",
             "A program runs once, while it is compiled, and must describe the same graphs every "
             "time: nothing in it may read the clock, chance, the file system or code from "
             "elsewhere."}};
}

// The four globals that the prelude defines on globalThis. START and END are plain strings, and
// their meanings quote the values that the prelude gives them.
json globals() {
    return json::array({
        entry("program", "program", "declares the program's graphs and its entry"),
        entry("command", "command",
              "makes the node specs of the program commands, for graph.node(name, spec)"),
        entry("START", "START", "\"__start__\": where every graph's first edge leaves from"),
        entry("END", "END", "\"__end__\": where a branch of a graph ends"),
    });
}

// program.entry may be called more than once, because the prelude pushes each call onto its
// entries list instead of replacing an earlier one.
json program_members() {
    return json::array({
        entry("program.graph", "program.graph(name, {retry_policy}?) -> graph",
              "declares a graph (a core of the program) named `name`; options as the graph "
              "format's top level"),
        entry("program.entry", "program.entry(graph, {output}?)",
              "the graph a run starts with; `output` names the channel whose final value is the "
              "run's output (default: every channel's value)"),
    });
}

// graph.edge appears three times under one name: the prelude's single edge() tells the forms apart
// by whether `from` is an array and whether `to` is a string or an object. Every builder method
// returns the builder, so calls chain; graph.name is the one getter.
json graph_builder() {
    return json::array({
        entry("graph.channel", "graph.channel(name, {reducer, default}?) -> graph",
              "declares a channel; `reducer` is a reducer of the registry or a built-in "
              "(\"overwrite\", \"append\")"),
        entry("graph.node", "graph.node(name, type | {type, config, retry_policy, cache}) -> graph",
              "adds a node of a node type of the registry, or a program command (command.*)"),
        entry("graph.edge", "graph.edge(from, to) -> graph",
              "a plain edge; `from` may be START, `to` may be END"),
        entry("graph.edge", "graph.edge(from, {condition, routes}) -> graph",
              "a conditional edge: a condition of the registry or a built-in (\"has_tool_calls\", "
              "\"route_channel\") picks a key of `routes`"),
        entry("graph.edge", "graph.edge([from, ...], to) -> graph",
              "a barrier: `to` runs once every listed node has finished"),
        entry("graph.name", "graph.name", "the graph's name"),
    });
}

// Each command entry pairs the JavaScript call with the node type its spec names; the meanings
// describe what the node does when the run reaches it.
json commands() {
    return json::array({
        command_entry("command.awaitInput", "program.await_input",
                      "command.awaitInput({writes, prompt, schema, expires_after_ms}?)",
                      "pauses the run until the caller resumes it; the answer is written to the "
                      "channel `writes`; `prompt` and `schema` travel with the pending input"),
        command_entry("command.requestCapability", "program.request_capability",
                      "command.requestCapability(capability, {writes, arguments, reads, schema}?)",
                      "pauses the run until the caller performs `capability` (which the registry "
                      "must require) and resumes it with the result, written to `writes`; "
                      "`reads` names a channel whose value joins the arguments"),
        command_entry("command.callGraph", "program.call_graph",
                      "command.callGraph(graph, {input, writes}?)",
                      "runs another graph of the program as a child run: `input` lists the "
                      "channels whose values it starts with, `writes` the channel that receives "
                      "its output"),
        command_entry("command.runDefinition", "program.run_definition",
                      "command.runDefinition({reads, writes})",
                      "compiles the graph definition found in channel `reads` while the program "
                      "runs (with the registry's executables only) and runs it as a child; its "
                      "output goes to `writes`"),
    });
}

}  // namespace

// Assembles the sections under fixed keys; schema_version lets a reader of this JSON tell which
// layout it holds. Each call builds a fresh json value.
json javascript_authoring_capability_manifest() {
    return {{"schema_version", 1},          {"engine", "quickjs-ng"},
            {"language", language()},       {"globals", globals()},
            {"program", program_members()}, {"graph_builder", graph_builder()},
            {"commands", commands()}};
}

}  // namespace brindlax::program
