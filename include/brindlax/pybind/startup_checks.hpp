#pragma once

// Start-up helpers that need no interpreter, so they can be tested on their own.

#include <optional>
#include <string>
#include <system_error>

namespace brindlax::pybind {

// The Python version the module is built for.
inline constexpr const char* kCompiledPythonVersion = "3.12";

// The ImportError text for an interpreter whose version string does not start with the
// compiled "major.minor" (followed by anything but a further digit); nullopt when it matches.
std::optional<std::string> python_version_mismatch(const char* interpreter_version);

// Copies text, writing every byte outside 0x20..0x7E as \xNN; a null text gives "".
std::string escape_non_printable(const char* text);

// "system error [category=<name>, code=<value>]: <what>", name and text escaped.
std::string describe_system_error(const std::system_error& error);

}  // namespace brindlax::pybind
