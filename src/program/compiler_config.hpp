#pragma once

// What ProgramCompiler and LocalProgramHost share: the default compiler configuration and the
// way a failed compilation reaches Python.

#include <string>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "brindlax/program/program_compiler.hpp"
#include "brindlax/pybind/python_entry.hpp"

namespace brindlax::pybind {

inline constexpr const char* kDefaultCompilerBuildId = "brindlax-python-program/v1";
inline constexpr const char* kCompilerConfigVersion = program::kSandboxConfigVersion;
inline constexpr const char* kRuntimeConfig =
    "CONFIG_VERSION=2026-06-04;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
// sha256_digest(kRuntimeConfig), pinned: a compiler with another sandbox refuses it.
inline constexpr const char* kRuntimeConfigDigest =
    "sha256:483fc0d139b81d6d4d1e1992af7fb07086d03d0d0aa11368a5e915e65fec304d";

inline program::ProgramCompilerConfig default_program_compiler_config(std::string build_id) {
    return {std::move(build_id),
            33'554'432,  // 32 MiB of JavaScript heap
            524'288,     // 512 KiB of native stack
            1'000'000,   // steps: function calls and loop iterations
            60'000,      // milliseconds
            16'777'216,  // 16 MiB of source or bundle
            kCompilerConfigVersion,
            kRuntimeConfigDigest,
            kRuntimeConfig,
            program::kSealing,
            1,
            1};
}

// "Program compilation failed", then one line "<code> <path>: <message>" per diagnostic: the
// engine's message of the error is exactly this text.
inline std::string program_compile_error_text(const program::ProgramCompileError& error) {
    return error.what();
}

// Called while a compile waits, with the GIL released: a signal that Python has for the thread
// (Ctrl-C) cancels the compile and is raised as its exception.
inline void raise_pending_python_signal() {
    call_python("a compile's signal check", [] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

// Calls `compile`; a ProgramCompileError leaves as a plain std::runtime_error with its text, so
// Python sees a RuntimeError without attributes. Every other error passes unchanged.
template <class Compile>
program::ProgramBundle compile_or_raise(Compile&& compile) {
    try {
        return std::forward<Compile>(compile)();
    } catch (const program::ProgramCompileError& error) {
        throw std::runtime_error(program_compile_error_text(error));
    }
}

}  // namespace brindlax::pybind
