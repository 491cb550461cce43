/*
 * Keeps message lists in a directory as HMAC-sealed record files, each named by a keyed reference
 * that save returns and load takes back. provision and open both go through make, which checks the
 * inputs, loads the key from a file outside the directory, writes or verifies the signed manifest
 * that ties the directory to one owner scope and descriptor, and then counts existing records with
 * take_stock. save encodes the messages and seals them together with the owner scope, descriptor
 * identity and binding, writing them durably within the counts kept by reserve_room. load reverses
 * this and refuses any record whose MAC, reference, owner, descriptor or binding does not match.
 * Every archive failure comes back as an Error value through reported.
 */
#include "qarn/native_archive.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "../byte_form.hpp"
#include "archive_files.hpp"
#include "brindlax/canonical_json.hpp"
#include "qarn/digest.hpp"
#include "qarn/message_codec.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using archive::ArchiveFailure;

// The directory layout.
constexpr const char* kManifestFile = "manifest.json";
// Record files live here, named by their reference's 64 hexadecimal digits.
constexpr const char* kRecordsDirectory = "records";
// Temporary files are written here, inside the archive directory, so that renaming or linking them
// to their final name stays on one file system.
constexpr const char* kTemporaryDirectory = "tmp";
// take_stock counts only files with this suffix; temporary files end in ".part".
constexpr const char* kRecordSuffix = ".nar";
constexpr const char* kManifestFormat = "brindlax-native-archive";
// check_manifest refuses any other version as Unsupported.
constexpr std::uint64_t kManifestVersion = 1;
// The manifest is a short JSON object, so anything above 64 KiB is refused unread.
constexpr std::uint64_t kManifestMaxBytes = 65536;

// A record file: the magic, the owner scope, the descriptor identity, the binding and the byte
// form of the messages, then the HMAC of everything before it.
constexpr std::string_view kRecordMagic{"BXNAREC\x01", 8};
// A record ends in a raw 32-byte HMAC-SHA256; a reference carries an HMAC of the same length as 64
// hexadecimal digits.
constexpr std::size_t kMacBytes = 32;
// The prefix is checked verbatim when a reference is read back.
constexpr std::string_view kReferencePrefix = "nar1:";

// Each HMAC input starts with its purpose, so no MAC of one kind verifies as another.
constexpr std::string_view kManifestPurpose{"brindlax native archive manifest\n"};
constexpr std::string_view kRecordPurpose{"brindlax native archive record\n"};
constexpr std::string_view kReferencePurpose{"brindlax native archive reference\n"};

// Bounds on the texts that name things, which the archive stores but never turns into paths.
constexpr std::size_t kMaxPathBytes = 4096;
// Owner scopes are compared byte for byte with the manifest and with each record header.
constexpr std::size_t kMaxOwnerScopeBytes = 1024;
// A binding is stored in every record header, so it counts toward the record's size.
constexpr std::size_t kMaxBindingBytes = 4096;

// Temporary files of saves that were killed are cleared when they are this old.
constexpr auto kStaleTemporaryAge = std::chrono::hours(1);

[[noreturn]] void refuse(ErrorKind kind, const std::string& message) {
    throw ArchiveFailure(kind, message);
}

// Each archive failure keeps its kind and message, and is marked as never retried and not sent;
// the other Error fields keep their defaults.
Error error_of(const ArchiveFailure& failure) {
    Error error;
    error.kind = failure.kind();
    error.safe_message = failure.what();
    error.retry_class = RetryClass::Never;
    error.retry_safety = RetrySafety::NotSent;
    return error;
}

// Runs an archive operation, returning its failure as an Error value.
template <class Result, class Operation>
std::variant<Result, Error> reported(Operation&& operation) {
    // Only these three exception types become Error values; any other exception still reaches the
    // caller as an exception.
    try {
        return operation();
    } catch (const ArchiveFailure& failure) {
        return error_of(failure);
    } catch (const std::filesystem::filesystem_error& error) {
        return error_of(ArchiveFailure(ErrorKind::InvalidConfig, error.what()));
    } catch (const std::bad_alloc&) {
        return error_of(
            ArchiveFailure(ErrorKind::ResourceLimit, "The archive operation ran out of memory"));
    }
}

// Whether text is UTF-8: the canonical JSON form refuses any other string.
bool is_utf8(std::string_view text) {
    try {
        brindlax::canonical_json_text(brindlax::json(std::string(text)));
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

void check_path_text(const std::string& path, const char* what) {
    // Path texts are also checked for NUL because the POSIX calls take C strings, which would end
    // at the first NUL and silently name another file.
    if (path.empty()) refuse(ErrorKind::InvalidConfig, std::string(what) + " is empty");
    if (path.find('\0') != std::string::npos) {
        refuse(ErrorKind::InvalidConfig, std::string(what) + " holds a NUL byte");
    }
    if (path.size() > kMaxPathBytes) {
        refuse(ErrorKind::InvalidConfig,
               std::string(what) + " is longer than " + std::to_string(kMaxPathBytes) + " bytes");
    }
}

void check_owner_scope(std::string_view owner_scope) {
    if (owner_scope.empty()) refuse(ErrorKind::InvalidConfig, "The owner scope is empty");
    if (owner_scope.size() > kMaxOwnerScopeBytes) {
        refuse(ErrorKind::InvalidConfig,
               "The owner scope is longer than " + std::to_string(kMaxOwnerScopeBytes) + " bytes");
    }
    const bool control = std::any_of(owner_scope.begin(), owner_scope.end(), [](char c) {
        // Bytes of 0x80 and above pass this test, and is_utf8 then checks that they form valid
        // UTF-8.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control || !is_utf8(owner_scope)) {
        refuse(ErrorKind::InvalidConfig,
               "The owner scope must be UTF-8 text without control characters");
    }
}

void check_binding(std::string_view binding) {
    // A binding may be empty. Its limits are InvalidRequest because the binding comes with each
    // call, not from setup.
    if (binding.size() > kMaxBindingBytes) {
        refuse(ErrorKind::InvalidRequest,
               "The binding is longer than " + std::to_string(kMaxBindingBytes) + " bytes");
    }
    if (binding.find('\0') != std::string_view::npos) {
        refuse(ErrorKind::InvalidRequest, "The binding holds a NUL byte");
    }
}

// The 64 hexadecimal digits of a reference this archive could have made: "nar1:" and 64
// lower-case hexadecimal digits, nothing else, so no reference ever names another file.
std::string_view reference_hex(std::string_view reference) {
    const std::size_t digits = 2 * kMacBytes;
    // All three tests must pass: the exact length of 69 characters, the prefix, and 64 digits that
    // is_sha256_hex accepts.
    const bool formed = reference.size() == kReferencePrefix.size() + digits &&
                        reference.substr(0, kReferencePrefix.size()) == kReferencePrefix &&
                        is_sha256_hex(reference.substr(kReferencePrefix.size()));
    if (!formed) {
        refuse(ErrorKind::InvalidRequest,
               "Invalid native archive reference: expected \"nar1:\" and 64 lower-case "
               "hexadecimal digits");
    }
    return reference.substr(kReferencePrefix.size());
}

// The identity of the endpoint a descriptor names: its id, family and base URL.
std::string descriptor_identity(const descriptor::ValidatedDescriptor& descriptor) {
    // A canonical digest gives the same identity whatever order the three fields are given in.
    return brindlax::canonical_digest(brindlax::json{
        {"base_url", descriptor.base_url}, {"family", descriptor.family}, {"id", descriptor.id}});
}

bool lies_within(const fs::path& path, const fs::path& directory) {
    // Both paths are normalised first, so "." and ".." segments and existing symlinks cannot hide
    // a key file inside the directory.
    const fs::path inner = fs::weakly_canonical(path);
    const fs::path outer = fs::weakly_canonical(directory);
    auto inner_part = inner.begin();
    // This is a component-wise prefix test. For example, a key at /a/b/key inside the root /a/b/
    // matches "/", "a" and "b", skips the trailing empty part, and lies within; /a/bc/key fails at
    // "bc".
    for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
        if (outer_part->empty()) continue;  // the empty last element of "dir/"
        if (inner_part == inner.end() || *inner_part != *outer_part) return false;
    }
    return true;
}

brindlax::json manifest_fields(std::string_view owner_scope, const std::string& identity) {
    // The same fields are used to write the manifest and to verify it, so the format and version
    // are covered by its MAC.
    return {{"descriptor", identity},
            {"format", kManifestFormat},
            {"owner_scope", std::string(owner_scope)},
            {"version", kManifestVersion}};
}

std::string manifest_mac(const std::string& key, const brindlax::json& fields) {
    return hex_text(
        hmac_sha256(key, std::string(kManifestPurpose) + brindlax::canonical_json_text(fields)));
}

// The MAC is computed over the fields without "mac" and then added. The canonical JSON form fixes
// the key order, so check_manifest can rebuild the exact input.
std::string manifest_text(const std::string& key, std::string_view owner_scope,
                          const std::string& identity) {
    brindlax::json manifest = manifest_fields(owner_scope, identity);
    manifest["mac"] = manifest_mac(key, manifest);
    return brindlax::canonical_json_text(manifest) + "\n";
}

// Reads the manifest of `directory` and checks it against the key, the owner scope and the
// descriptor the caller opens it with.
void check_manifest(const fs::path& directory, const std::string& key, std::string_view owner_scope,
                    const std::string& identity) {
    const fs::path path = directory / kManifestFile;
    std::string text;
    try {
        text = archive::read_bounded(path, kManifestMaxBytes, "The archive manifest");
    } catch (const ArchiveFailure& failure) {
        // Only a missing manifest is reworded to point at provisioning; other read failures pass
        // through unchanged.
        if (failure.kind() != ErrorKind::NotFound) throw;
        refuse(ErrorKind::NotFound, "The directory " + directory.string() +
                                        " holds no native archive: provision one first");
    }
    brindlax::json manifest;
    try {
        // The manifest is flat, so a nesting depth of 8 is ample.
        manifest = brindlax::parse_json_text(text, "The archive manifest", 8);
    } catch (const std::invalid_argument&) {
        refuse(ErrorKind::ProtocolCorrupt,
               "The archive manifest of " + directory.string() + " is damaged: it is not JSON");
    }
    const auto text_field = [&](const char* name) {
        if (!manifest.is_object() || !manifest.contains(name) || !manifest[name].is_string()) {
            refuse(ErrorKind::ProtocolCorrupt, "The archive manifest of " + directory.string() +
                                                   " is damaged: it has no " + name);
        }
        return manifest[name].get<std::string>();
    };
    if (text_field("format") != kManifestFormat) {
        refuse(ErrorKind::ProtocolCorrupt,
               "The directory " + directory.string() + " holds no native archive manifest");
    }
    if (!manifest.contains("version") || manifest["version"] != kManifestVersion) {
        refuse(ErrorKind::Unsupported, "The archive in " + directory.string() +
                                           " has a format version this engine does not read");
    }
    const std::string stored_mac = text_field("mac");
    const std::string stored_owner = text_field("owner_scope");
    const std::string stored_identity = text_field("descriptor");
    // The MAC is rebuilt from the stored owner and descriptor. Fields other than these are not
    // covered and do not affect the result.
    const std::string mac = manifest_mac(key, manifest_fields(stored_owner, stored_identity));
    // The MAC is checked before the owner and descriptor are compared, so a Permission or
    // descriptor mismatch is only reported for a manifest genuinely written under this key.
    if (!equal_in_constant_time(mac, stored_mac)) {
        refuse(ErrorKind::InvalidConfig,
               "The archive manifest of " + directory.string() +
                   " does not verify under this key: the key file belongs to another archive, "
                   "or the manifest was changed");
    }
    if (stored_owner != owner_scope) {
        refuse(ErrorKind::Permission,
               "The archive in " + directory.string() + " belongs to another owner scope");
    }
    if (stored_identity != identity) {
        refuse(ErrorKind::InvalidConfig, "The archive in " + directory.string() +
                                             " was provisioned for another provider descriptor");
    }
}

// Whether the file at `path` holds exactly `bytes`.
bool holds_bytes(const std::string& path, const std::string& bytes, std::uint64_t max_bytes) {
    // Any read failure, such as a missing, oversized or unreadable file, counts as not holding the
    // bytes, and save then rewrites the record.
    try {
        return archive::read_bounded(path, max_bytes, "A stored record") == bytes;
    } catch (const ArchiveFailure&) {
        return false;
    }
}

MessageCodecLimits codec_limits(const NativeArchiveLimits& limits) {
    // The initialiser is positional, so this order must follow the order of MessageCodecLimits'
    // members.
    return {limits.max_messages, limits.max_parts, limits.max_json_depth, limits.max_bytes};
}

// What a record holds besides its messages.
struct RecordHeader {
    std::string owner_scope;
    std::string descriptor_identity;
    std::string binding;
};

std::string record_body(const RecordHeader& header, std::string_view payload) {
    // The 8-byte magic comes first, then each header text through ByteWriter::text, and then the
    // encoded messages; load reads them back in the same order.
    std::string body(kRecordMagic);
    ByteWriter out(body);
    out.text(header.owner_scope);
    out.text(header.descriptor_identity);
    out.text(header.binding);
    body.append(payload);
    return body;
}

std::string reference_of(const std::string& key, std::string_view body) {
    // The reference is a keyed MAC of the body, so the same messages, header and key always give
    // the same reference, and nobody without the key can forge one.
    return std::string(kReferencePrefix) +
           hex_text(hmac_sha256(key, std::string(kReferencePurpose).append(body)));
}

std::string record_mac(const std::string& key, std::string_view body) {
    // This returns the raw MAC bytes and uses its own purpose string, so a record's MAC never
    // equals its reference's MAC.
    return hmac_sha256(key, std::string(kRecordPurpose).append(body));
}

}  // namespace

NativeArchiveLimits effective_limits(NativeArchiveLimits limits) {
    // Zero means unset, so each zero field takes its default, such as 64 MiB per record and 4 GiB
    // for the whole store.
    const auto fill = [](std::uint64_t& field, std::uint64_t fallback) {
        if (field == 0) field = fallback;
    };
    fill(limits.max_bytes, 67108864);
    fill(limits.max_messages, 10000);
    fill(limits.max_parts, 100000);
    fill(limits.max_json_depth, 64);
    fill(limits.max_records, 100000);
    fill(limits.max_store_bytes, 4294967296);
    return limits;
}

NativeArchive::NativeArchive(std::string directory, std::string key, std::string owner_scope,
                             std::string descriptor_identity, NativeArchiveLimits limits)
    : directory_(std::move(directory)),
      key_(std::move(key)),
      owner_scope_(std::move(owner_scope)),
      descriptor_identity_(std::move(descriptor_identity)),
      limits_(effective_limits(limits)) {}

NativeArchive::Opened NativeArchive::provision(std::string directory,
                                               std::string independent_key_file,
                                               std::string owner_scope,
                                               descriptor::ValidatedDescriptor descriptor,
                                               NativeArchiveLimits limits) {
    // Provisioning creates the key file if it is missing and writes a new manifest.
    return make(true, std::move(directory), std::move(independent_key_file), std::move(owner_scope),
                descriptor, limits);
}

NativeArchive::Opened NativeArchive::open(std::string directory, std::string independent_key_file,
                                          std::string owner_scope,
                                          descriptor::ValidatedDescriptor descriptor,
                                          NativeArchiveLimits limits) {
    // Opening never creates a key and requires an existing manifest that verifies.
    return make(false, std::move(directory), std::move(independent_key_file),
                std::move(owner_scope), descriptor, limits);
}

NativeArchive::Opened NativeArchive::make(bool provisioning, std::string directory,
                                          std::string key_file, std::string owner_scope,
                                          const descriptor::ValidatedDescriptor& descriptor,
                                          NativeArchiveLimits limits) {
    return reported<std::shared_ptr<NativeArchive>>([&] {
        check_path_text(directory, "The archive directory");
        check_path_text(key_file, "The key file path");
        check_owner_scope(owner_scope);
        const fs::path root(directory);
        // This check runs before any directory or key is created, so a refused layout leaves
        // nothing behind.
        if (lies_within(key_file, root)) {
            refuse(ErrorKind::InvalidConfig,
                   "The key file must lie outside the archive directory, so that a copy of the "
                   "archive does not carry its key");
        }
        const std::string identity = descriptor_identity(descriptor);
        std::string key;
        if (provisioning) {
            std::error_code error;
            // A symlink at the manifest path also counts as an existing archive.
            if (fs::exists(fs::symlink_status(root / kManifestFile, error))) {
                refuse(ErrorKind::InvalidConfig,
                       "The directory " + directory + " already holds a native archive: open it");
            }
            archive::make_directory(root / kRecordsDirectory, "the archive directory");
            archive::make_directory(root / kTemporaryDirectory, "the archive directory");
            // The directories are created before the key, so a failure there leaves no key file
            // behind for this directory.
            key = archive::archive_key(key_file, true);
            // The manifest is written with keep_existing, so when two provisioners race, only one
            // manifest is written and the other is refused below.
            if (!archive::write_durably(root / kTemporaryDirectory, root / kManifestFile,
                                        manifest_text(key, owner_scope, identity), true)) {
                refuse(ErrorKind::InvalidConfig,
                       "The directory " + directory + " already holds a native archive: open it");
            }
        } else {
            key = archive::archive_key(key_file, false);
            // The manifest is checked before the directories are created, so opening a directory
            // that holds no archive fills it with nothing.
            check_manifest(root, key, owner_scope, identity);
            // The records and tmp directories are recreated if they were removed.
            archive::make_directory(root / kRecordsDirectory, "the archive's records directory");
            archive::make_directory(root / kTemporaryDirectory,
                                    "the archive's temporary directory");
        }
        auto archive = std::make_shared<NativeArchive>(std::move(directory), std::move(key),
                                                       std::move(owner_scope), identity, limits);
        // The stock is counted after construction and before the archive is returned, so
        // reserve_room starts from the files already on disk.
        archive->take_stock();
        return archive;
    });
}

void NativeArchive::take_stock() {
    const fs::path root(directory_);
    std::error_code error;
    // Iteration errors are ignored; a directory that cannot be read is counted as empty.
    for (const auto& entry : fs::directory_iterator(root / kRecordsDirectory, error)) {
        if (entry.path().extension() != kRecordSuffix) continue;
        const auto size = entry.file_size(error);
        // A file whose size cannot be read is left out of the counts.
        if (error) continue;
        ++records_;
        store_bytes_ += size;
    }
    // Temporaries older than an hour belong to saves that were killed and are removed. Younger
    // ones may belong to a save still running.
    const auto stale_before = fs::file_time_type::clock::now() - kStaleTemporaryAge;
    for (const auto& entry : fs::directory_iterator(root / kTemporaryDirectory, error)) {
        const auto written = entry.last_write_time(error);
        if (!error && written < stale_before) fs::remove(entry.path(), error);
    }
}

std::string NativeArchive::record_path(std::string_view reference_hex) const {
    // The suffix is appended to the string, not through replace_extension, so the hexadecimal name
    // is kept whole.
    return (fs::path(directory_) / kRecordsDirectory / reference_hex).string() + kRecordSuffix;
}

bool NativeArchive::matches_descriptor(const descriptor::ValidatedDescriptor& descriptor) const {
    // The identity is compared with the digest fixed when the archive was opened, so a descriptor
    // with the same id, family and base URL matches even if its other fields differ.
    return descriptor_identity(descriptor) == descriptor_identity_;
}

std::variant<std::string, Error> NativeArchive::save(const std::vector<Message>& messages,
                                                     std::string_view binding) const {
    return reported<std::string>([&] {
        check_binding(binding);
        std::string payload;
        try {
            // Codec errors here mean the messages exceed the archive's limits, so they are
            // reported as ResourceLimit.
            payload = encode_messages(messages, codec_limits(limits_));
        } catch (const MessageCodecError& error) {
            refuse(ErrorKind::ResourceLimit,
                   std::string("Cannot archive the messages: ") + error.what());
        }
        std::string file =
            record_body({owner_scope_, descriptor_identity_, std::string(binding)}, payload);
        // The reference is taken from the body before the MAC is appended, which is the same part
        // that load recomputes it from.
        const std::string reference = reference_of(key_, file);
        file += record_mac(key_, file);
        // The size is checked on the whole file, MAC included, since load reads at most max_bytes.
        if (file.size() > limits_.max_bytes) {
            refuse(ErrorKind::ResourceLimit,
                   "The record would take " + std::to_string(file.size()) +
                       " bytes; the archive allows " + std::to_string(limits_.max_bytes));
        }
        const std::string path = record_path(reference.substr(kReferencePrefix.size()));
        const fs::path temporary = fs::path(directory_) / kTemporaryDirectory;
        std::error_code error;
        // The same reference means the same body, so an existing file is treated as this record
        // stored earlier.
        if (fs::exists(path, error)) {
            // The same messages, stored already; a copy that no longer matches was damaged and
            // is written anew, so the reference loads again.
            if (!holds_bytes(path, file, limits_.max_bytes)) {
                // Without keep_existing, the good copy is renamed over the damaged one. The counts
                // are not changed, since the record was already counted.
                archive::write_durably(temporary, path, file);
            }
            return reference;
        }
        // The room is reserved before writing, so concurrent saves cannot both pass the limits.
        reserve_room(file.size());
        try {
            // A false result means another save created this record between the existence check
            // and the link, and that save holds its own reservation, so this one is given back.
            if (!archive::write_durably(temporary, path, file, true)) release_room(file.size());
        } catch (...) {
            release_room(file.size());
            throw;
        }
        return reference;
    });
}

void NativeArchive::reserve_room(std::uint64_t bytes) const {
    std::lock_guard lock(stock_mutex_);
    // A store already at or above max_records refuses, including one whose count take_stock found
    // above the limit.
    if (records_ >= limits_.max_records) {
        refuse(ErrorKind::ResourceLimit,
               "The archive holds " + std::to_string(records_) + " records, its limit");
    }
    // The room left is computed without overflowing. For example, with a limit of 4294967296 and
    // 4294967000 stored, 296 bytes remain and 400 are refused; a store already over the limit
    // leaves 0.
    if (bytes > limits_.max_store_bytes - std::min(store_bytes_, limits_.max_store_bytes)) {
        refuse(ErrorKind::ResourceLimit, "The record would take the archive past its " +
                                             std::to_string(limits_.max_store_bytes) + " bytes");
    }
    ++records_;
    store_bytes_ += bytes;
}

void NativeArchive::release_room(std::uint64_t bytes) const {
    std::lock_guard lock(stock_mutex_);
    // This undoes exactly one reserve_room of the same size, and must only follow one.
    --records_;
    store_bytes_ -= bytes;
}

std::variant<std::vector<Message>, Error> NativeArchive::load(std::string_view reference,
                                                              std::string_view binding) const {
    return reported<std::vector<Message>>([&] {
        // The reference is checked before any path is built from it, so only a well-formed name
        // reaches the file system.
        const std::string_view hex = reference_hex(reference);
        check_binding(binding);
        const std::string file = archive::read_bounded(
            record_path(hex), limits_.max_bytes, "The archive record " + std::string(reference));
        // A file shorter than the magic plus the MAC cannot be split into a body and a MAC.
        if (file.size() < kRecordMagic.size() + kMacBytes ||
            file.substr(0, kRecordMagic.size()) != kRecordMagic) {
            refuse(ErrorKind::ProtocolCorrupt, "The archive record " + std::string(reference) +
                                                   " is damaged: it is cut short or no record");
        }
        // The body is everything before the final 32 bytes, which hold the MAC.
        const std::string_view body = std::string_view(file).substr(0, file.size() - kMacBytes);
        const std::string_view mac = std::string_view(file).substr(body.size());
        // The reference check ties the file to its name: a valid record copied under another
        // record's name fails here.
        if (!equal_in_constant_time(record_mac(key_, body), mac) ||
            reference_of(key_, body) != reference) {
            refuse(ErrorKind::ProtocolCorrupt,
                   "The archive record " + std::string(reference) +
                       " failed its integrity check: it was changed, cut short or moved");
        }
        try {
            ByteReader in(body.substr(kRecordMagic.size()));
            // Braced initialisers run left to right, so the three texts are read in the order
            // record_body wrote them.
            const RecordHeader header{in.text(), in.text(), in.text()};
            if (header.owner_scope != owner_scope_) {
                refuse(ErrorKind::Permission, "The archive record " + std::string(reference) +
                                                  " was written under another owner scope");
            }
            if (header.descriptor_identity != descriptor_identity_) {
                refuse(ErrorKind::InvalidConfig,
                       "The archive record " + std::string(reference) +
                           " was written for another provider descriptor");
            }
            // A binding mismatch is reported as NotFound, which does not reveal that the record
            // exists under another binding.
            if (header.binding != binding) {
                refuse(ErrorKind::NotFound, "The archive holds no record " +
                                                std::string(reference) + " for this binding");
            }
            // The remaining bytes after the header are the encoded messages, decoded under the
            // same limits used to encode them.
            return decode_messages(in.rest(), codec_limits(limits_));
        } catch (const MessageCodecError& error) {
            // Exceeding a limit is reported as ResourceLimit, and any other decoding failure means
            // the bytes are damaged.
            refuse(
                error.reason() == MessageCodecError::Reason::Limit ? ErrorKind::ResourceLimit
                                                                   : ErrorKind::ProtocolCorrupt,
                "Cannot load the archive record " + std::string(reference) + ": " + error.what());
        }
    });
}

}  // namespace qarn
