#pragma once

// Runs one program script in a QuickJS runtime of its own and returns what it declared.
//
// The runtime has no quickjs-libc (so no std or os module), loads no module, cannot evaluate
// code that the program makes (eval and the Function constructors throw), and has no clock and
// no randomness, so a script declares the same program every time. The script first gets the
// authoring vocabulary (authoring_prelude.hpp); it is parsed in strict mode in one context and
// runs in another that has no eval. Memory, native stack, steps and wall time are bounded; a
// script that passes a limit, throws, or reaches for something the sandbox does not have stops
// with a SandboxError.
//
// QuickJS checks its limits only between steps, and some of its built-ins (string search among
// them) take no steps however long they run. So the script runs in a process of its own, the
// sandbox executable (sandbox_process.cpp), which is killed once the wall time is up: nothing a
// script does outlasts its limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "brindlax/json.hpp"

namespace brindlax::program::detail {

struct SandboxLimits {
    std::uint64_t memory_bytes = 0;
    std::uint64_t stack_bytes = 0;
    // QuickJS's own checks: calls, branches (a loop's test and its jump back are two), and the
    // elements that array built-ins with a callback visit (docs/programs.md, "The sandbox").
    std::uint64_t max_steps = 0;
    std::chrono::milliseconds wall_time{0};
};

// QuickJS polls its interrupt handler once every this many steps.
inline constexpr std::uint64_t kStepsPerInterruptCheck = 10'000;

// The longest message a diagnostic carries of what a script threw.
inline constexpr std::size_t kMaxThrownMessageBytes = 2'000;

// The file name QuickJS gives the program's script; positions in stack traces refer to it.
inline constexpr const char* kProgramFileName = "<program>";

// A script that did not declare a program. `code` is the diagnostic code (docs/programs.md);
// `stack` is the stack trace of the error where there was one.
class SandboxError : public std::runtime_error {
  public:
    SandboxError(std::string code, const std::string& message, std::string stack)
        : std::runtime_error(message), code_(std::move(code)), stack_(std::move(stack)) {}
    const std::string& code() const noexcept { return code_; }
    const std::string& stack() const noexcept { return stack_; }

  private:
    std::string code_;
    std::string stack_;
};

// Called about every 20 ms while a compile waits for its sandbox process; what it throws ends the
// compile at once (the process is killed) and reaches the caller.
using WhileWaiting = std::function<void()>;

// Runs `script` in a sandbox process and returns the declaration the authoring vocabulary
// gathered: {"graphs": [...], "entries": [...]} (authoring_prelude.hpp).
json run_program_script(const std::string& script, const SandboxLimits& limits,
                        const WhileWaiting& while_waiting = {});

// The error of a script that did not finish within its wall time.
SandboxError wall_time_passed(std::string stack = "");

// Runs `script` in this process and returns the declaration's JSON text. Nothing stops a
// built-in that takes no steps: only the sandbox process calls it (sandbox_main.cpp).
std::string declare_program(const std::string& script, const SandboxLimits& limits);

// The line and column of the innermost frame of the program's script in a QuickJS stack trace,
// or {0, 0} when no frame of it is there.
struct ScriptPosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};
ScriptPosition script_position(const std::string& stack);

}  // namespace brindlax::program::detail
