#pragma once

// The file work of the native archive: durable writes, bounded reads and the key file. Every
// failure is an ArchiveFailure that names the file and what went wrong.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qarn/error.hpp"

namespace qarn::archive {

// One failed archive operation, with the error kind it is reported as.
class ArchiveFailure : public std::runtime_error {
  public:
    ArchiveFailure(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    ErrorKind kind() const noexcept { return kind_; }

  private:
    ErrorKind kind_;
};

// The bytes of a new archive key.
inline constexpr std::size_t kKeyBytes = 32;

// Cryptographically random bytes.
std::string random_bytes(std::size_t count);

// Writes `bytes` to `target` so that `target` holds either its old content or all of `bytes`,
// also across a crash: a new file in `temp_directory` (on the same file system) is written,
// synced and renamed over `target`, then `target`'s directory is synced. With `keep_existing`,
// an existing `target` is left as it is and false is returned.
bool write_durably(const std::filesystem::path& temp_directory, const std::filesystem::path& target,
                   std::string_view bytes, bool keep_existing = false);

// The whole content of a file of at most `max_bytes`; `what` names it in failures. A missing
// file is NotFound.
std::string read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                         const std::string& what);

// Creates `directory` and its missing parents; refuses a path that is no directory.
void make_directory(const std::filesystem::path& directory, const std::string& what);

// The archive key kept in `path`: 64 hexadecimal digits and a line feed. When the file does not
// exist and `may_make` is set, a new random key is written there first (mode 0600, never
// replacing a key another process wrote meanwhile).
std::string archive_key(const std::filesystem::path& path, bool may_make);

}  // namespace qarn::archive
