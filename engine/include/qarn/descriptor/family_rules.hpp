#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/json.hpp"
#include "qarn/descriptor/document_reader.hpp"

namespace qarn::descriptor {

// The family's wire names for the request members the engine fills in.
struct WireBindings {
    std::string max_output_tokens;
    std::string messages;
    std::string model;
    std::string stream;
    std::vector<std::string> usage;  // where the usage report may appear in a response
};

// Request-control defaults; a control the policy leaves unset is absent.
struct RequestDefaults {
    std::optional<bool> include_thoughts;
    std::optional<std::uint64_t> max_output_tokens;
    std::optional<std::string> reasoning_effort;
    std::optional<bool> reasoning_enabled;
    std::optional<std::string> reasoning_summary;
    std::optional<std::string> service_tier;
    std::optional<bool> strict_tools;
    std::optional<double> temperature;
    std::optional<std::uint64_t> thinking_budget;
    std::optional<std::string> thinking_level;
    std::optional<bool> thinking_summaries;
    std::optional<double> top_p;
};

// A tool the provider runs on its side; `max_uses` tells whether it takes a use cap.
struct ServerTool {
    std::string name;
    std::string type;
    bool max_uses = false;
};

struct NumberRange {
    double minimum = 0;
    double maximum = 0;

    bool contains(double value) const { return value >= minimum && value <= maximum; }
};

// The rules of one API family.
struct FamilyRules {
    std::string family;  // e.g. "openai.chat"
    WireBindings bindings;
    RequestDefaults defaults;
    std::optional<std::string> header_version;  // sent when a descriptor names no version
    std::vector<std::string> header_versions;   // versions a descriptor may choose
    std::vector<std::string> openrouter_origins;
    std::vector<std::string> reasoning_efforts;
    std::vector<std::string> reasoning_summaries;
    std::vector<std::string> service_tiers;
    std::vector<std::string> thinking_levels;
    bool required_output_cap = false;
    std::vector<ServerTool> server_tools;
    std::map<std::string, std::string> stop_reasons;  // wire stop reason -> engine stop kind
    std::vector<std::string> temperature_forbidden_model_prefixes;
    NumberRange temperature_range;
    NumberRange top_p_range;
    std::uint64_t thinking_minimum = 0;  // smallest thinking budget, in tokens
    double thinking_top_p_minimum = 0;   // smallest top_p accepted while thinking
};

// The rules of one model of a family.
struct ModelRules {
    std::string family;
    std::string model;
    std::uint64_t input_limit = 0;   // context window, in tokens
    std::uint64_t output_limit = 0;  // largest output, in tokens
    RequestDefaults defaults;
};

// Read one entry of a policy's "families" list. Refuses a family the engine cannot speak.
FamilyRules read_family_rules(const brindlax::json& entry, const Where& where);

// Read one entry of a policy's "models" list; its family must be among `families`.
ModelRules read_model_rules(const brindlax::json& entry, const Where& where,
                            const std::vector<FamilyRules>& families);

}  // namespace qarn::descriptor
