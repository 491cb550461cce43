/*
 * Turns an agent card document of the 1.0 or 0.3 dialect into an AgentCard and the route a client
 * should call. read_agent_card reads the top-level fields first, then read_interfaces builds the
 * interface list from them, and chosen_interface picks the JSON-RPC interface that fixes the
 * dialect and endpoint. For a 1.0 card, the chosen interface then fills in the url, protocol
 * version and preferred transport that the card itself left empty.
 */
#include "agent_card_reader.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "json_fields.hpp"

namespace brindlax::a2a {
namespace {

constexpr std::string_view kRecord = "agent card";
constexpr std::string_view kJsonRpc = "JSONRPC";

// The version falls back to the one passed in. A 1.0 card passes an empty text, so a 1.0 interface
// without its own protocolVersion gets an empty version, which dialect_of_version rejects, and
// chosen_interface never picks it.
AgentInterface read_interface(const json& value, std::string_view binding_key,
                              const std::string& card_protocol_version) {
    constexpr std::string_view kInterface = "agent interface";
    const json& object = fields::object(value, kInterface);
    AgentInterface interface;
    interface.url = fields::text(object, "url", kInterface);
    interface.protocol_binding = fields::text(object, binding_key, kInterface);
    interface.protocol_version = fields::optional_text(object, "protocolVersion", kInterface)
                                     .value_or(card_protocol_version);
    interface.tenant = fields::text(object, "tenant", kInterface);
    return interface;
}

// Interfaces match by url and binding only; entries with differing versions or tenants still count
// as the same.
bool same_interface(const AgentInterface& a, const AgentInterface& b) {
    return a.url == b.url && a.protocol_binding == b.protocol_binding;
}

// 1.0 cards list their interfaces; 0.3 cards put their main one at the top level, and may
// repeat it among the additional ones.
std::vector<AgentInterface> read_interfaces(const json& card, const AgentCard& read) {
    // Once supportedInterfaces is present, the card is read as 1.0, and neither its top-level url
    // nor additionalInterfaces join the list.
    if (fields::find(card, "supportedInterfaces") != nullptr) {
        return fields::list(card, "supportedInterfaces", kRecord, [](const json& item) {
            return read_interface(item, "protocolBinding", "");
        });
    }
    std::vector<AgentInterface> interfaces;
    // The top-level interface goes first, so when additionalInterfaces repeats it, the top-level
    // copy with the card's own transport and version is the one kept; its tenant is empty.
    if (!read.url.empty()) {
        interfaces.push_back({read.url, read.preferred_transport, read.protocol_version, ""});
    }
    auto additional = fields::list(card, "additionalInterfaces", kRecord, [&](const json& item) {
        return read_interface(item, "transport", read.protocol_version);
    });
    for (AgentInterface& interface : additional) {
        bool known = std::any_of(interfaces.begin(), interfaces.end(),
                                 [&](const auto& seen) { return same_interface(seen, interface); });
        if (!known) interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

// Matches whole version components: "1" and "1.2" give 1.0, "0.3" and "0.3.1" give 0.3, while
// "10", "0.30" or an empty text give nothing.
std::optional<WireDialect> dialect_of_version(std::string_view version) {
    if (version == "1" || version.starts_with("1.")) return WireDialect::V1_0;
    if (version == "0.3" || version.starts_with("0.3.")) return WireDialect::V0_3;
    return std::nullopt;
}

// Compares case-insensitively against the upper-case constant, and the lengths must match:
// "jsonrpc" and "JsonRpc" pass, "JSON-RPC" does not.
bool is_json_rpc(const AgentInterface& interface) {
    return std::equal(interface.protocol_binding.begin(), interface.protocol_binding.end(),
                      kJsonRpc.begin(), kJsonRpc.end(), [](char a, char b) {
                          return std::toupper(static_cast<unsigned char>(a)) == b;
                      });
}

// The first JSON-RPC interface of 1.x, else of 0.3.
std::optional<std::pair<WireDialect, const AgentInterface*>> chosen_interface(
    const std::vector<AgentInterface>& interfaces) {
    // Dialect is the outer loop, so a 1.x interface anywhere in the list beats a 0.3 one listed
    // before it. The pointer returned points into interfaces and stays valid only while that
    // vector is unchanged.
    for (WireDialect wanted : {WireDialect::V1_0, WireDialect::V0_3}) {
        for (const AgentInterface& interface : interfaces) {
            if (is_json_rpc(interface) &&
                dialect_of_version(interface.protocol_version) == wanted) {
                return std::pair{wanted, &interface};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

ReadCard read_agent_card(const json& document) {
    const json& card = fields::object(document, kRecord);
    ReadCard read;
    AgentCard& result = read.card;
    result.name = fields::text(card, "name", kRecord);
    result.description = fields::text(card, "description", kRecord);
    result.url = fields::text(card, "url", kRecord);
    result.version = fields::text(card, "version", kRecord);
    result.protocol_version = fields::text(card, "protocolVersion", kRecord);
    if (auto transport = fields::optional_text(card, "preferredTransport", kRecord)) {
        result.preferred_transport = std::move(*transport);
    }
    result.default_input_modes = fields::texts(card, "defaultInputModes", kRecord);
    result.default_output_modes = fields::texts(card, "defaultOutputModes", kRecord);
    if (const json* capabilities = fields::find(card, "capabilities")) {
        const json& object = fields::object(*capabilities, "agent capabilities");
        result.streaming = fields::flag(object, "streaming", "agent capabilities");
        result.push_notifications = fields::flag(object, "pushNotifications", "agent capabilities");
        result.extended_card = fields::flag(object, "extendedAgentCard", "agent capabilities");
    }
    result.supports_authenticated_extended =
        fields::flag(card, "supportsAuthenticatedExtendedCard", kRecord);
    // Must come after url, preferredTransport and protocolVersion are read, because a 0.3 card's
    // main interface is built from them.
    result.supported_interfaces = read_interfaces(card, result);
    result.skills = fields::list(card, "skills", kRecord, [](const json& skill) {
        return fields::text(fields::object(skill, "agent skill"), "id", "agent skill");
    });
    result.raw = document;

    if (auto chosen = chosen_interface(result.supported_interfaces)) {
        read.route = {chosen->first, chosen->second->url};
        // A 1.0 card has no top-level endpoint: the chosen interface stands in for it.
        if (result.url.empty()) result.url = chosen->second->url;
        if (result.protocol_version.empty()) {
            result.protocol_version = chosen->second->protocol_version;
        }
        if (fields::find(card, "preferredTransport") == nullptr) {
            result.preferred_transport = chosen->second->protocol_binding;
        }
    } else {
        // With no dialect, the endpoint is the card's top-level url, which is empty for a card
        // that names none.
        read.route = {std::nullopt, result.url};
    }
    return read;
}

}  // namespace brindlax::a2a
