#pragma once

// What an agent says about itself at its well-known address, read from either wire dialect.

#include <cstdint>
#include <string>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::a2a {

// The A2A protocol version spoken on the wire.
enum class WireDialect : std::int32_t { V0_3 = 0, V1_0 = 1 };

// One way of reaching an agent.
struct AgentInterface {
    std::string url;
    std::string protocol_binding;  // "JSONRPC", "HTTP+JSON", "GRPC"
    std::string protocol_version;
    std::string tenant;
};

struct AgentCard {
    std::string name;
    std::string description;
    // The JSON-RPC endpoint: the 0.3 card's `url`, or the 1.0 card's chosen interface.
    std::string url;
    std::string version;
    std::string protocol_version;
    std::string preferred_transport = "JSONRPC";
    std::vector<std::string> default_input_modes;
    std::vector<std::string> default_output_modes;
    bool streaming = false;
    bool push_notifications = false;
    bool extended_card = false;                    // 1.0: capabilities.extendedAgentCard
    bool supports_authenticated_extended = false;  // 0.3: supportsAuthenticatedExtendedCard
    // Every interface the card names; for a 0.3 card its main url and transport come first.
    std::vector<AgentInterface> supported_interfaces;
    std::vector<std::string> skills;  // the skills' ids
    json raw;                         // the card as the agent sent it
};

}  // namespace brindlax::a2a
