/*
 * Does the native archive's file work with plain POSIX calls. New files are written to a uniquely
 * named temporary, synced, then put in place by rename or by link, after which their directory is
 * synced. Reads go through an opened descriptor and are capped in size. The key file is created
 * once, by the same temporary-and-link path, and parsed from hexadecimal. Every failure is turned
 * into an ArchiveFailure whose kind comes from errno.
 */
#include "archive_files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qarn/digest.hpp"

namespace qarn::archive {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) {
    // The generic category turns a POSIX errno into its standard text.
    return std::error_code(error, std::generic_category()).message();
}

// The kind a failed file operation is reported as: a full disk or quota is a resource limit,
// anything else (permissions, a missing directory, a file where a directory should be) is how
// the archive was set up.
ErrorKind kind_of(int error) {
    // EDQUOT is a per-user disk quota, grouped with a full disk.
    return error == ENOSPC || error == EDQUOT ? ErrorKind::ResourceLimit : ErrorKind::InvalidConfig;
}

// The message names the action, the path and the system's text, for example "Cannot create
// /x/a.part: No space left on device".
[[noreturn]] void fail(int error, const std::string& doing, const fs::path& path) {
    throw ArchiveFailure(kind_of(error),
                         "Cannot " + doing + " " + path.string() + ": " + errno_text(error));
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        // A descriptor already closed by close() holds -1 and is not closed a second time.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the failure that a delayed write error would show.
    int close() {
        // The descriptor is marked closed even when ::close fails, because retrying close on POSIX
        // can close a descriptor that was reused.
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        // write may store fewer bytes than asked, so the loop advances past whatever was written
        // and writes the rest.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A write interrupted by a signal before it stored anything is simply retried.
            if (errno == EINTR) continue;
            fail(errno, "write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Syncing the directory makes a new or renamed entry in it survive a crash, not just the file's
// content.
void sync_directory(const fs::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, "open the directory", directory);
    if (::fsync(fd.get()) != 0) fail(errno, "sync the directory", directory);
}

// A new file in `directory`, written and synced, that no other writer can have opened.
fs::path write_temporary(const fs::path& directory, std::string_view bytes) {
    // 16 random bytes become a 32-digit hexadecimal name. With O_EXCL the open fails instead of
    // reusing a file that already has that name.
    const fs::path path = directory / (hex_text(random_bytes(16)) + ".part");
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail(errno, "create", path);
    try {
        write_all(fd.get(), bytes, path);
        // The content is synced before the file is linked or renamed into place, so a crash never
        // leaves a visible name pointing at unwritten data.
        if (::fsync(fd.get()) != 0) fail(errno, "sync", path);
        if (fd.close() != 0) fail(errno, "close", path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return path;
}

bool is_hex_key(std::string_view text) {
    // kKeyBytes is 32, so a key has exactly 64 digits; either letter case is accepted.
    if (text.size() != 2 * kKeyBytes) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

std::string key_from_hex(std::string_view text) {
    // Any character that is not a digit or a lower-case letter is treated as upper-case, so the
    // caller must have checked the text with is_hex_key first.
    const auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string key;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Each pair of digits becomes one byte. For example, "3f" gives 3 << 4 | 15, which is
        // 0x3f.
        key.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    return key;
}

// Writes a new key to `path` unless a file is there already; link() never replaces one.
void make_key_file(const fs::path& path) {
    // A bare file name has no parent path, so its directory is the current one.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    make_directory(directory, "the key file's directory");
    const fs::path temporary = write_temporary(directory, hex_text(random_bytes(kKeyBytes)) + "\n");
    // link fails with EEXIST instead of replacing an existing file. A concurrent creator's key
    // therefore wins, and this key is discarded.
    const int linked = ::link(temporary.c_str(), path.c_str());
    // errno is saved before unlink, which may overwrite it.
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && error != EEXIST) fail(error, "create the key file", path);
    // The directory is synced only when this call created the key file.
    if (linked == 0) sync_directory(directory);
}

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes returns 1 on success; any other result means no usable randomness, and no key may
    // be made from such bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw ArchiveFailure(ErrorKind::InvalidConfig,
                             "The crypto library could not supply random bytes");
    }
    return bytes;
}

bool write_durably(const fs::path& temp_directory, const fs::path& target, std::string_view bytes,
                   bool keep_existing) {
    const fs::path temporary = write_temporary(temp_directory, bytes);
    // link never replaces an existing target, so it serves keep_existing, while rename atomically
    // replaces one.
    const int done = keep_existing ? ::link(temporary.c_str(), target.c_str())
                                   : ::rename(temporary.c_str(), target.c_str());
    // errno is saved before unlink can overwrite it.
    const int error = errno;
    // After a link, the temporary is a second name for the same file and is removed. After a
    // failed rename it is an orphan. After a successful rename the name is already gone.
    if (keep_existing || done != 0) ::unlink(temporary.c_str());
    // An existing target under keep_existing is not an error: the old file stays, and false is
    // reported.
    if (done != 0 && keep_existing && error == EEXIST) return false;
    if (done != 0) fail(error, "move a new file to", target);
    // The directory that now holds the new name is synced, not the temporary directory.
    sync_directory(target.parent_path());
    return true;
}

std::string read_bounded(const fs::path& path, std::uint64_t max_bytes, const std::string& what) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) throw ArchiveFailure(ErrorKind::NotFound, what + " does not exist");
        fail(errno, "open", path);
    }
    struct stat status {};
    // The checks use fstat on the open descriptor, so they apply to the very file that is read,
    // even if the path is swapped meanwhile.
    if (::fstat(fd.get(), &status) != 0) fail(errno, "inspect", path);
    if (!S_ISREG(status.st_mode)) {
        throw ArchiveFailure(ErrorKind::InvalidConfig, what + " is not a regular file");
    }
    // The size is checked before the buffer is allocated, so an oversized file never causes a
    // large allocation.
    if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
        throw ArchiveFailure(ErrorKind::ResourceLimit,
                             what + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno, "read", path);
        // A file that shrank after fstat ends early; the buffer is trimmed to what was read. Bytes
        // beyond the stat size are never read.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

void make_directory(const fs::path& directory, const std::string& what) {
    std::error_code error;
    // create_directories reports no error when the directory already exists.
    fs::create_directories(directory, error);
    if (error) {
        throw ArchiveFailure(
            kind_of(error.value()),
            "Cannot create " + what + " " + directory.string() + ": " + error.message());
    }
    // The second check catches a path that already exists but is not a directory.
    if (!fs::is_directory(directory, error)) {
        throw ArchiveFailure(ErrorKind::InvalidConfig,
                             what + " " + directory.string() + " is not a directory");
    }
}

std::string archive_key(const fs::path& path, bool may_make) {
    std::error_code error;
    // symlink_status treats a symlink at the path as present even when its target is missing, so
    // no new key is written through it.
    if (may_make && !fs::exists(fs::symlink_status(path, error))) make_key_file(path);
    // A key file has 64 digits and a line end, so 4096 bytes is far above any valid key.
    std::string text = read_bounded(path, 4096, "The key file " + path.string());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!is_hex_key(text)) {
        throw ArchiveFailure(ErrorKind::InvalidConfig,
                             "The key file " + path.string() + " holds no archive key (" +
                                 std::to_string(2 * kKeyBytes) + " hexadecimal digits)");
    }
    return key_from_hex(text);
}

}  // namespace qarn::archive
