#pragma once

// Reading an agent card of either dialect, and what it says about how to call the agent.
//
// A 1.0 card lists its interfaces; the first JSON-RPC interface of protocol version 1.x decides
// for the 1.0 dialect, else the first of version 0.3 for 0.3. A 0.3 card names one URL with its
// preferred transport and protocol version, plus additional interfaces. A card that names no
// JSON-RPC interface of either version decides nothing: the client then probes.

#include <optional>
#include <string>

#include "brindlax/a2a/agent_card.hpp"
#include "brindlax/json.hpp"

namespace brindlax::a2a {

struct CardRoute {
    std::optional<WireDialect> dialect;
    std::string endpoint;  // the JSON-RPC URL as the card writes it; empty when it names none
};

struct ReadCard {
    AgentCard card;
    CardRoute route;
};

ReadCard read_agent_card(const json& document);

}  // namespace brindlax::a2a
