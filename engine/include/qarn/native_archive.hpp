#pragma once

// The native archive: a directory that keeps lists of native provider messages (parts, native
// replay payloads and wire output, byte for byte) for one owner scope and one provider
// descriptor, each list named by a reference text. docs/native-archive.md describes the files.
//
// Every record carries an HMAC-SHA-256 under the archive key, which lives in a file apart from
// the directory: a record that was changed, cut short, moved to another reference or written
// under another owner scope loads as an error, never as other messages. Records are written to
// a temporary file, synced and renamed into place, so a process killed while saving leaves
// every earlier record loadable.
//
// Operations that can fail return their failure as a qarn::Error value. One archive may be
// used from several threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "qarn/descriptor/validated_descriptor.hpp"
#include "qarn/error.hpp"
#include "qarn/message.hpp"

namespace qarn {

// Bounds on an archive. Zero stands for the default given beside each field.
struct NativeArchiveLimits {
    std::uint64_t max_bytes = 0;        // one record file (67,108,864: 64 MiB)
    std::uint64_t max_messages = 0;     // messages in one record (10,000)
    std::uint64_t max_parts = 0;        // parts of all messages of one record (100,000)
    std::uint64_t max_json_depth = 0;   // nesting of any JSON document in a record (64)
    std::uint64_t max_records = 0;      // records the archive holds (100,000)
    std::uint64_t max_store_bytes = 0;  // bytes of all records together (4,294,967,296: 4 GiB)
};

// The limits with every zero replaced by its default.
NativeArchiveLimits effective_limits(NativeArchiveLimits limits);

class NativeArchive {
  public:
    using Opened = std::variant<std::shared_ptr<NativeArchive>, Error>;

    // Makes a new archive in `directory` (created when missing; it must not hold an archive
    // yet) for `owner_scope` and `descriptor`. The key is read from `independent_key_file`, or
    // made and written there (mode 0600) when the file does not exist; the file must lie
    // outside the directory.
    static Opened provision(std::string directory, std::string independent_key_file,
                            std::string owner_scope, descriptor::ValidatedDescriptor descriptor,
                            NativeArchiveLimits limits);
    // Opens the archive in `directory`: the key must be the one it was provisioned with, the
    // owner scope and the descriptor (its id, family and base URL) the same.
    static Opened open(std::string directory, std::string independent_key_file,
                       std::string owner_scope, descriptor::ValidatedDescriptor descriptor,
                       NativeArchiveLimits limits);

    // Stores `messages` under `binding` and returns the record's reference. The same messages
    // under the same binding always get the same reference, and are stored once (a stored copy
    // that was damaged meanwhile is written anew).
    std::variant<std::string, Error> save(const std::vector<Message>& messages,
                                          std::string_view binding) const;
    // The messages stored under `reference`, when they were saved with exactly `binding` (an
    // empty binding matches only records saved with an empty one).
    std::variant<std::vector<Message>, Error> load(std::string_view reference,
                                                   std::string_view binding) const;

    std::string_view owner_scope() const { return owner_scope_; }
    // Whether `descriptor` names the endpoint the archive was provisioned for: the same id,
    // family and base URL. Revisions and headers may differ.
    bool matches_descriptor(const descriptor::ValidatedDescriptor& descriptor) const;
    const NativeArchiveLimits& limits() const { return limits_; }
    const std::string& directory() const { return directory_; }

    // Use provision() or open().
    NativeArchive(std::string directory, std::string key, std::string owner_scope,
                  std::string descriptor_identity, NativeArchiveLimits limits);

  private:
    static Opened make(bool provisioning, std::string directory, std::string key_file,
                       std::string owner_scope, const descriptor::ValidatedDescriptor& descriptor,
                       NativeArchiveLimits limits);
    // Counts the records on disk, and clears temporary files that a killed save left.
    void take_stock();
    std::string record_path(std::string_view reference_hex) const;
    // Counts a new record of `bytes` against the store limits, or refuses it; release_room()
    // takes the count back when the record was not written after all.
    void reserve_room(std::uint64_t bytes) const;
    void release_room(std::uint64_t bytes) const;

    std::string directory_;
    std::string key_;
    std::string owner_scope_;
    std::string descriptor_identity_;
    NativeArchiveLimits limits_;

    // What this archive object knows is on disk; save() reserves room here before writing, also
    // for a store that holds its own lock meanwhile.
    mutable brindlax::ForkSafeMutex stock_mutex_{brindlax::LockLevel::Leaf};
    mutable std::uint64_t records_ = 0;
    mutable std::uint64_t store_bytes_ = 0;
};

}  // namespace qarn
