#pragma once

// Where a catalog keeps what it admitted: bundles, versions, the policies they were admitted
// under, and each owner scope's activations in order. The catalog decides what goes in; a store
// only keeps it. Every operation is safe from several threads at once.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/program/admission.hpp"
#include "brindlax/program/program_activation.hpp"
#include "brindlax/program/program_bundle.hpp"
#include "brindlax/program/program_version.hpp"

namespace brindlax::program {

class ProgramStore {
  public:
    virtual ~ProgramStore() = default;

    // Keeping a record again under its id keeps the first.
    virtual void put_bundle(const ProgramBundle& bundle) = 0;
    virtual std::optional<ProgramBundle> bundle(std::string_view id) const = 0;
    virtual void put_version(const ProgramVersion& version) = 0;
    virtual std::optional<ProgramVersion> version(std::string_view id) const = 0;
    virtual void put_policy(const PolicySnapshot& policy) = 0;
    virtual std::optional<PolicySnapshot> policy(std::string_view hash) const = 0;

    virtual void append_activation(const ProgramActivation& activation) = 0;
    // The scope's activations, oldest first.
    virtual std::vector<ProgramActivation> activations(std::string_view owner_scope) const = 0;
};

// A store that lives in the process: nothing survives it.
class InMemoryProgramStore final : public ProgramStore {
  public:
    void put_bundle(const ProgramBundle& bundle) override;
    std::optional<ProgramBundle> bundle(std::string_view id) const override;
    void put_version(const ProgramVersion& version) override;
    std::optional<ProgramVersion> version(std::string_view id) const override;
    void put_policy(const PolicySnapshot& policy) override;
    std::optional<PolicySnapshot> policy(std::string_view hash) const override;
    void append_activation(const ProgramActivation& activation) override;
    std::vector<ProgramActivation> activations(std::string_view owner_scope) const override;

  private:
    mutable ForkSafeMutex mutex_;  // guards every member below; a forked child admits too
    std::map<std::string, ProgramBundle, std::less<>> bundles_;
    std::map<std::string, ProgramVersion, std::less<>> versions_;
    std::map<std::string, PolicySnapshot, std::less<>> policies_;
    std::map<std::string, std::vector<ProgramActivation>, std::less<>> activations_;
};

}  // namespace brindlax::program
