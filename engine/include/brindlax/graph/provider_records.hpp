#pragma once

// The provider history a run shares with its host: the outcomes of the run's provider calls and
// the state of its provider loops. Nodes add to them from the engine's threads while the host
// reads; each guards itself with its own mutex, and snapshots copy under it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "qarn/message.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::graph {

// The outcomes of a run's provider calls, in the order they were recorded. An outcome is
// shared, never copied; a slot may be empty.
class ProviderOutcomes {
  public:
    void append(qarn::SharedOutcome outcome);
    std::vector<qarn::SharedOutcome> snapshot() const;

  private:
    mutable ForkSafeMutex mutex_;
    std::vector<qarn::SharedOutcome> outcomes_;
};

// Where each provider loop of a run stands, by a key the loop chooses: the native messages it
// has exchanged, how many turns it has taken and whether the tool calls the model asked for are
// ready to be answered by the client.
class ProviderLoopHistory {
  public:
    struct Entry {
        std::vector<qarn::Message> messages;
        std::uint64_t turns = 0;
        bool client_calls_ready = false;
    };

    // Records the loop's state, replacing what was recorded under the key before.
    void put(const std::string& key, Entry entry);
    std::map<std::string, Entry> snapshot() const;

  private:
    mutable ForkSafeMutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace brindlax::graph
