/*
 * Holds the authoring prelude as one JavaScript source string, for the sandbox to run before the
 * program. The script is an immediately called function in strict mode. It copies the builtins it
 * needs into locals at its start, builds the frozen `program` and `command` objects and defines
 * the globals. It evaluates to a closure over two arrays, graphs and entries, which every builder
 * call appends to. Calling that closure after the program has run serializes both arrays with the
 * JSON.stringify that was taken at the start.
 */
#include "authoring_prelude.hpp"

namespace brindlax::program::detail {

// Returns a pointer to a string literal with static storage, so the pointer stays valid and the
// caller frees nothing. The builtins are captured before the program runs, so a program that later
// replaces Object.defineProperty or JSON.stringify cannot change how declarations are recorded or
// serialized. The globals are defined non-writable and non-configurable for the same reason. Each
// builder is frozen and carries its graph name under a private Symbol. That Symbol is how
// program.entry and command.callGraph tell a real builder from any object that merely has a name.
const char* authoring_prelude() {
    // Every spec is deep-copied through jsonValue, so later changes to the program's own objects
    // do not alter what was recorded. jsonValue refuses non-finite numbers, lone surrogates,
    // objects whose prototype is neither Object.prototype nor null, and nesting past 200 levels. A
    // string spec is shorthand: node("a", "t") records {type: "t"}. An object edge target has its
    // keys copied beside from, so edge("a", {condition: "c", routes: {}}) records {from: "a",
    // condition: "c", routes: {}}. A target that names its own from is refused rather than allowed
    // to overwrite it.
    return R"JS((function () {
"use strict";
const define = Object.defineProperty;
const freeze = Object.freeze;
const getPrototypeOf = Object.getPrototypeOf;
const ownKeys = Object.keys;
const isArray = Array.isArray;
const isFinite = Number.isFinite;
const stringify = JSON.stringify;
const wellFormed = Function.prototype.call.bind(String.prototype.isWellFormed);
const toWellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);
const ObjectPrototype = Object.prototype;
const ErrorType = Error;
const GRAPH = Symbol("graph");
const MAX_DEPTH = 200;

const graphs = [];
const entries = [];

// The stack names the script's functions, whose names may hold lone surrogates.
function here() {
  return toWellFormed(new ErrorType().stack);
}

function refuse(message) {
  throw new TypeError(message);
}

// A lone surrogate has no UTF-8 form: a declaration that held one could not be written as text.
function requireText(value, what) {
  if (!wellFormed(value)) refuse(what + " holds a lone surrogate, which is not text");
  return value;
}

function requireName(value, what) {
  if (typeof value !== "string" || value.length === 0) {
    refuse(what + " must be a non-empty string");
  }
  return requireText(value, what);
}

function kindOf(value) {
  return value === null ? "null" : isArray(value) ? "an array" : typeof value;
}

// A deep copy of a JSON value; anything that JSON cannot hold is refused.
function jsonValue(value, what, depth) {
  if (depth > MAX_DEPTH) refuse(what + " nests deeper than " + MAX_DEPTH + " levels");
  if (typeof value === "string") return requireText(value, what);
  if (value === null || typeof value === "boolean") return value;
  if (typeof value === "number") {
    if (!isFinite(value)) refuse(what + " must be a finite number, not " + value);
    return value;
  }
  if (isArray(value)) {
    const copy = [];
    for (let i = 0; i < value.length; i++) copy[i] = jsonValue(value[i], what + "[" + i + "]", depth + 1);
    return copy;
  }
  if (typeof value === "object") {
    const prototype = getPrototypeOf(value);
    if (prototype !== ObjectPrototype && prototype !== null) refuse(what + " must be a plain object");
    const copy = {};
    for (const key of ownKeys(value)) {
      requireText(key, what + " key");
      define(copy, key, {value: jsonValue(value[key], what + "." + key, depth + 1),
                         enumerable: true, writable: true, configurable: true});
    }
    return copy;
  }
  refuse(what + " must be JSON (null, a boolean, a number, a string, an array or a plain object), not " +
         typeof value);
}

function jsonObject(value, what) {
  if (value === undefined) return {};
  if (value === null || typeof value !== "object" || isArray(value)) {
    refuse(what + " must be an object, not " + kindOf(value));
  }
  return jsonValue(value, what, 0);
}

function graphName(value, what) {
  if (value === null || typeof value !== "object" || typeof value[GRAPH] !== "string") {
    refuse(what + " must be a graph made by program.graph()");
  }
  return value[GRAPH];
}

function edgeSources(from, what) {
  if (isArray(from)) {
    return from.map((source, i) => requireName(source, what + "[" + i + "]"));
  }
  return requireName(from, what);
}

function graph(name, options) {
  requireName(name, "program.graph() name");
  const declared = {name: name, options: jsonObject(options, "program.graph() options"), at: here(),
                    channels: [], nodes: [], edges: []};
  graphs.push(declared);
  const builder = {
    get name() { return name; },
    channel(channel, spec) {
      requireName(channel, "graph.channel() name");
      declared.channels.push({name: channel, spec: jsonObject(spec, "graph.channel() spec"), at: here()});
      return builder;
    },
    node(node, spec) {
      requireName(node, "graph.node() name");
      const declaredSpec = typeof spec === "string" ? {type: spec} : jsonObject(spec, "graph.node() spec");
      declared.nodes.push({name: node, spec: declaredSpec, at: here()});
      return builder;
    },
    edge(from, to) {
      const edge = {from: edgeSources(from, "graph.edge() from")};
      if (typeof to === "string") {
        edge.to = requireText(to, "graph.edge() to");
      } else {
        const spec = jsonObject(to, "graph.edge() target");
        if ("from" in spec) refuse("graph.edge() target must not name its own 'from'");
        for (const key of ownKeys(spec)) {
          define(edge, key, {value: spec[key], enumerable: true, writable: true, configurable: true});
        }
      }
      declared.edges.push({edge: edge, at: here()});
      return builder;
    },
  };
  define(builder, GRAPH, {value: name});
  return freeze(builder);
}

function entry(target, options) {
  entries.push({graph: graphName(target, "program.entry() graph"),
                options: jsonObject(options, "program.entry() options"), at: here()});
}

function commandSpec(type, config) {
  return freeze({type: type, config: config});
}

const command = freeze({
  awaitInput(options) {
    return commandSpec("program.await_input", jsonObject(options, "command.awaitInput() options"));
  },
  requestCapability(capability, options) {
    requireName(capability, "command.requestCapability() capability");
    const config = jsonObject(options, "command.requestCapability() options");
    config.capability = capability;
    return commandSpec("program.request_capability", config);
  },
  callGraph(target, options) {
    const config = jsonObject(options, "command.callGraph() options");
    config.graph = graphName(target, "command.callGraph() graph");
    return commandSpec("program.call_graph", config);
  },
  runDefinition(options) {
    return commandSpec("program.run_definition", jsonObject(options, "command.runDefinition() options"));
  },
});

const program = freeze({graph: graph, entry: entry});

for (const [name, value] of [["program", program], ["command", command], ["START", "__start__"],
                             ["END", "__end__"]]) {
  define(globalThis, name, {value: value, enumerable: false, writable: false, configurable: false});
}

return function declaration() {
  return stringify({graphs: graphs, entries: entries});
};
})())JS";
}

}  // namespace brindlax::program::detail
