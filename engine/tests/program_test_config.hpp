/*
 * Builds a ProgramCompilerConfig the compiler accepts from a build id and a step limit, with every
 * other limit and the sandbox settings fixed, then sets the runtime config digest from the config
 * text.
 */
#pragma once

// A compiler configuration the engine accepts, as the program tests build their compilers.

#include <cstdint>
#include <string>

#include "brindlax/canonical_json.hpp"
#include "brindlax/program/program_compiler.hpp"

namespace program_test {

inline brindlax::program::ProgramCompilerConfig compiler_config(std::string build_id,
                                                                std::uint64_t max_steps) {
    namespace program = brindlax::program;
    program::ProgramCompilerConfig config{
        std::move(build_id),
        33'554'432,
        524'288,
        max_steps,
        60'000,
        16'777'216,
        program::kSandboxConfigVersion,
        "",
        program::sandbox_runtime_config(program::kSandboxConfigVersion),
        program::kSealing,
        1,
        1};
    // This must come after runtime_config is set, because the digest is taken from that text and
    // the compiler refuses a config whose digest does not match it.
    config.runtime_config_digest = brindlax::sha256_digest(config.runtime_config);
    return config;
}

}  // namespace program_test
