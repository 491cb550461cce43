#pragma once

// The legacy graph-definition format and what GraphCompiler::upgrade_to_latest makes of it.
//
// A legacy definition (schema version 0) has no "schema_version", or "schema_version": 0. Its
// reader was lenient: it took today's vocabulary plus the legacy spellings below, and ignored
// every key it did not know. upgrade_to_latest rewrites such a definition into the strict
// schema (TOPOLOGY_SCHEMA_VERSION) without losing anything:
//
//   "nodes": [{"name": "a", ...}, ...]         -> "nodes": {"a": {...}, ...}
//   "channels": ["log", {"name": "c", ...}]    -> "channels": {"log": {}, "c": {...}}
//   edge "source" / "target"                   -> "from" / "to"
//   edge "path_map": {...}, or ["a", "b"]      -> "routes": {...}, or {"a": "a", "b": "b"}
//   "entry_point": "a"                         -> first edge {"from": "__start__", "to": "a"}
//   "finish_point": "b"                        -> last edge {"from": "b", "to": "__end__"}
//   an ignored key K (top level, channel, node, edge, retry policy, cache)
//                                              -> "x-upgraded-K", same place, same value
//
// and stamps "schema_version": 1. A node's "config" and a channel's "default" are values, kept
// as they are. What the strict compiler would still refuse (a wrong type, a dangling edge) is
// left for it to report. docs/graph-format.md shows each form.

#include <string_view>

namespace brindlax::graph {

inline constexpr int LEGACY_SCHEMA_VERSION = 0;

// Where an ignored legacy key K is kept: "x-upgraded-" + K.
inline constexpr std::string_view UPGRADED_KEY_PREFIX = "x-upgraded-";

// True for a key that only legacy definitions spell (e.g. "source", "entry_point"): the
// compiler points a definition that uses one at upgrade_to_latest.
bool is_legacy_key(std::string_view key);

}  // namespace brindlax::graph
