#pragma once

// A context epoch: the context a run's provider turns are assembled under, from the window of
// raw history of one feed that it covers and the artifacts it lists. Epochs of one run form a
// chain: the first has sequence 1 and no predecessor, each later one names the epoch before it.
// Immutable and content-addressed like every context record (docs/context.md).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/context/canonical_record.hpp"

namespace brindlax {

// How strictly provider turns under an epoch are governed.
enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy = 0, Recorded = 1, Strict = 2 };

struct ContextEpochData {
    std::string run_id;
    std::uint64_t sequence = 0;
    std::optional<std::string> predecessor_id;
    std::string feed_id;
    // The raw history window from..through (inclusive) of the feed; through = from - 1 is the
    // empty window. raw_window_digest is the window's digest as a context store's snapshot
    // gives it.
    std::uint64_t raw_from_sequence = 0;
    std::uint64_t raw_through_sequence = 0;
    std::string raw_window_digest;
    std::vector<std::string> artifact_ids;
    RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

class ContextEpoch : public CanonicalRecord<ContextEpochData> {
  public:
    // Checks every field and derives the id. Throws std::invalid_argument naming the field for an
    // epoch it refuses: an empty run or feed id, sequence 0, a first epoch with a predecessor or a
    // later one without, a window that starts at 0 or runs backwards, a digest or artifact id that
    // is no digest, an artifact listed twice, or an unknown guarantee profile.
    static ContextEpoch create(ContextEpochData data);
    static ContextEpoch parse(std::string_view text);

    const std::string& run_id() const { return data().run_id; }
    std::uint64_t sequence() const { return data().sequence; }
    const std::optional<std::string>& predecessor_id() const { return data().predecessor_id; }
    const std::string& feed_id() const { return data().feed_id; }
    std::uint64_t raw_from_sequence() const { return data().raw_from_sequence; }
    std::uint64_t raw_through_sequence() const { return data().raw_through_sequence; }
    const std::string& raw_window_digest() const { return data().raw_window_digest; }
    const std::vector<std::string>& artifact_ids() const { return data().artifact_ids; }
    RuntimeGuaranteeProfile guarantee_profile() const { return data().guarantee_profile; }

  private:
    using CanonicalRecord::CanonicalRecord;
};

}  // namespace brindlax
