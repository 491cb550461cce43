#pragma once

// ProgramVersion: a bundle admitted into a catalog for one owner scope. Its id is the digest of
// its fields, so admitting the same bundle for the same scope under the same profile and policy
// gives the same version.

#include <memory>
#include <string>
#include <string_view>

#include "brindlax/program/program_enums.hpp"

namespace brindlax::program {

struct ProgramVersionData {
    std::string bundle_id;
    std::string ownership_scope;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
    std::string registry_fingerprint;
    std::string compiler_build_id;
    std::string admission_profile_hash;
    std::string policy_snapshot_hash;
};

class ProgramVersion {
  public:
    // Refuses (std::invalid_argument) an empty bundle id or scope, and text that is not UTF-8.
    static ProgramVersion create(ProgramVersionData data);
    // Refuses (std::invalid_argument) anything but the canonical text of a version whose id
    // matches.
    static ProgramVersion parse(std::string_view text);

    const std::string& id() const;
    const std::string& bundle_id() const;
    const std::string& ownership_scope() const;
    ExecutionGuarantee execution_guarantee() const;
    const ProgramVersionData& data() const;
    std::string serialize_canonical() const;

  private:
    struct State;
    explicit ProgramVersion(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace brindlax::program
