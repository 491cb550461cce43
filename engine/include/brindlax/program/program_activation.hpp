#pragma once

// ProgramActivation: which version is active for an owner scope, at which generation. Each
// activation or rollback makes a new record with the next generation; its id is the digest of
// its fields.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brindlax::program {

struct ProgramActivationData {
    std::string owner_scope;
    std::string active_version_id;
    std::uint64_t generation = 0;
    std::string policy_snapshot_hash;
};

class ProgramActivation {
  public:
    // Refuses (std::invalid_argument) an empty scope or version id.
    static ProgramActivation create(ProgramActivationData data);
    // Refuses (std::invalid_argument) anything but the canonical text of an activation whose id
    // matches.
    static ProgramActivation parse(std::string_view text);

    const std::string& owner_scope() const;
    const std::string& active_version_id() const;
    std::uint64_t generation() const;
    const std::string& policy_snapshot_hash() const;
    const std::string& id() const;
    std::string serialize_canonical() const;

  private:
    struct State;
    explicit ProgramActivation(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace brindlax::program
