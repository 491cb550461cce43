/*
 * Compares the running interpreter's version text with the version the module was compiled for,
 * and formats system errors as one line of printable ASCII.
 */
#include "brindlax/pybind/startup_checks.hpp"

#include <cstdio>
#include <cstring>

namespace brindlax::pybind {

// A null interpreter version is treated as empty text.
std::optional<std::string> python_version_mismatch(const char* interpreter_version) {
    const std::string version = interpreter_version ? interpreter_version : "";
    const std::size_t length = std::strlen(kCompiledPythonVersion);
    const bool same_prefix = version.compare(0, length, kCompiledPythonVersion) == 0;
    // A matching prefix passes only if the next character is not a digit. With a compiled version
    // of "3.1", the interpreter version "3.1.4" passes but "3.12.0" fails, because '2' follows the
    // prefix.
    const bool longer_minor =
        version.size() > length && version[length] >= '0' && version[length] <= '9';
    if (same_prefix && !longer_minor) return std::nullopt;
    return "Python version mismatch: module was compiled for Python " +
           std::string(kCompiledPythonVersion) +
           ", but the interpreter version is incompatible: " + version + ".";
}

std::string escape_non_printable(const char* text) {
    std::string escaped;
    if (text == nullptr) return escaped;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        // Bytes from 0x20 through 0x7e are kept. Every other byte becomes a four-character `\xNN`,
        // so a newline becomes `\x0a`. The buffer `hex[5]` holds those four characters and the
        // terminator.
        if (byte >= 0x20 && byte <= 0x7e) {
            escaped.push_back(static_cast<char>(byte));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            escaped.append(hex);
        }
    }
    return escaped;
}

std::string describe_system_error(const std::system_error& error) {
    return "system error [category=" + escape_non_printable(error.code().category().name()) +
           ", code=" + std::to_string(error.code().value()) +
           "]: " + escape_non_printable(error.what());
}

}  // namespace brindlax::pybind
