#pragma once

// The authoring vocabulary as JavaScript, run in the sandbox before the program: it installs the
// globals `program`, `command`, `START` and `END` (authoring_manifest.cpp describes them) and
// evaluates to a function that returns, as JSON text, what the program declared:
//
//   {"graphs": [{"name", "options", "at", "channels": [{"name", "spec", "at"}],
//                "nodes": [{"name", "spec", "at"}], "edges": [{"edge", "at"}]}],
//    "entries": [{"graph", "options", "at"}]}
//
// "at" is the stack trace of the call that declared the item, from which the compiler reads the
// program's line and column. The vocabulary refuses arguments of the wrong shape with a
// TypeError at once; names, references and registry entries are checked by the compiler after
// the program has run, so every such finding is reported together.

namespace brindlax::program::detail {

// The prelude's file name in stack traces.
inline constexpr const char* kPreludeFileName = "<authoring>";

const char* authoring_prelude();

}  // namespace brindlax::program::detail
