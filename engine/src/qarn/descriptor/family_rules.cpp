/*
 * Reads a policy's family and model entries from JSON into FamilyRules and ModelRules, failing at
 * the offending path on any malformed or inconsistent member. read_family_rules first ties the
 * entry's family name to a wire family the engine speaks. It then reads the members through an
 * ObjectReader and closes it with finish(). Only then does it run the cross-checks: the version
 * header against the wire family, and the defaults against the family's own choice lists, ranges
 * and thinking minimum. read_model_rules needs the families already read, since a model names its
 * family and its defaults are checked against that family's rules.
 */
#include "qarn/descriptor/family_rules.hpp"

#include <algorithm>

#include "endpoint_url.hpp"
#include "qarn/stop_reason.hpp"
#include "wire_families.hpp"

namespace qarn::descriptor {
namespace {

using brindlax::json;

template <typename T, typename Read>
std::optional<T> optional_member(ObjectReader& reader, std::string_view key, Read read) {
    const json* value = reader.optional(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return read(*value, reader.where(key));
}

// Unset controls may be written as null or left out.
RequestDefaults read_defaults(ObjectReader reader) {
    RequestDefaults defaults;
    defaults.include_thoughts = optional_member<bool>(reader, "include_thoughts", read_bool);
    defaults.max_output_tokens =
        optional_member<std::uint64_t>(reader, "max_output_tokens", read_unsigned);
    defaults.reasoning_effort =
        optional_member<std::string>(reader, "reasoning_effort", read_nonempty_string);
    defaults.reasoning_enabled = optional_member<bool>(reader, "reasoning_enabled", read_bool);
    defaults.reasoning_summary =
        optional_member<std::string>(reader, "reasoning_summary", read_nonempty_string);
    defaults.service_tier =
        optional_member<std::string>(reader, "service_tier", read_nonempty_string);
    defaults.strict_tools = optional_member<bool>(reader, "strict_tools", read_bool);
    defaults.temperature = optional_member<double>(reader, "temperature", read_number);
    defaults.thinking_budget =
        optional_member<std::uint64_t>(reader, "thinking_budget", read_unsigned);
    defaults.thinking_level =
        optional_member<std::string>(reader, "thinking_level", read_nonempty_string);
    defaults.thinking_summaries = optional_member<bool>(reader, "thinking_summaries", read_bool);
    defaults.top_p = optional_member<double>(reader, "top_p", read_number);
    reader.finish();
    return defaults;
}

// An unset value always passes. A set one must equal an entry of `allowed` exactly, so an empty
// list refuses every set value; with efforts ["low", "high"], "medium" fails at the member's path.
void check_choice(const std::optional<std::string>& value, const std::vector<std::string>& allowed,
                  const Where& where) {
    if (value && std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
        where.fail(where.path + " \"" + *value + "\" is not among the family's accepted values");
    }
}

// An unset value passes; a set value must satisfy range.contains, and the message quotes both
// bounds.
void check_in_range(const std::optional<double>& value, const NumberRange& range,
                    const Where& where) {
    if (value && !range.contains(*value)) {
        where.fail(where.path + " lies outside the family's range [" +
                   std::to_string(range.minimum) + ", " + std::to_string(range.maximum) + "]");
    }
}

// Defaults must be values the family itself accepts.
void check_defaults_fit_family(const RequestDefaults& defaults, const FamilyRules& family,
                               const Where& where) {
    check_choice(defaults.reasoning_effort, family.reasoning_efforts,
                 where.member("reasoning_effort"));
    check_choice(defaults.reasoning_summary, family.reasoning_summaries,
                 where.member("reasoning_summary"));
    check_choice(defaults.service_tier, family.service_tiers, where.member("service_tier"));
    check_choice(defaults.thinking_level, family.thinking_levels, where.member("thinking_level"));
    check_in_range(defaults.temperature, family.temperature_range, where.member("temperature"));
    check_in_range(defaults.top_p, family.top_p_range, where.member("top_p"));
    // A set thinking_budget must reach the family's thinking_minimum: with a minimum of 1024, a
    // budget of 1000 fails and 1024 passes. An unset budget is not checked.
    if (defaults.thinking_budget && *defaults.thinking_budget < family.thinking_minimum) {
        const auto at = where.member("thinking_budget");
        at.fail(at.path + " is below the family's thinking_minimum (" +
                std::to_string(family.thinking_minimum) + ")");
    }
}

WireBindings read_bindings(ObjectReader reader) {
    // Braced initialisation evaluates its elements left to right, so members are read and reported
    // in the listed order. usage is a list of field names and must not be empty.
    WireBindings bindings{reader.nonempty_string("max_output_tokens"),
                          reader.nonempty_string("messages"), reader.nonempty_string("model"),
                          reader.nonempty_string("stream"), reader.string_list("usage")};
    if (bindings.usage.empty()) {
        reader.where("usage").fail(reader.where("usage").path + " must name at least one field");
    }
    reader.finish();
    return bindings;
}

NumberRange read_range(const json& value, const Where& where) {
    // The value must be an array of exactly two numbers: [0, 2] gives minimum 0 and maximum 2,
    // equal bounds pass, and [1, 0] fails.
    if (expect_array(value, where).size() != 2) {
        where.fail(where.path + " must be a [minimum, maximum] pair");
    }
    NumberRange range{read_number(value[0], where.element(0)),
                      read_number(value[1], where.element(1))};
    if (range.minimum > range.maximum) {
        where.fail(where.path + " has its minimum above its maximum");
    }
    return range;
}

std::vector<ServerTool> read_server_tools(const json& value, const Where& where) {
    std::vector<ServerTool> tools;
    for (const auto& entry : expect_array(value, where)) {
        // tools.size() equals this entry's index because each earlier entry was pushed, so the
        // path names the current element.
        const auto entry_where = where.element(tools.size());
        ObjectReader reader(entry, entry_where);
        ServerTool tool{reader.nonempty_string("name"), reader.nonempty_string("type"),
                        reader.boolean("max_uses")};
        reader.finish();
        // Tools are told apart by type, not by name: two entries with the same type fail even
        // under different names.
        const bool seen = std::any_of(tools.begin(), tools.end(), [&](const ServerTool& other) {
            return other.type == tool.type;
        });
        if (seen) {
            entry_where.fail(where.path + " lists the tool type \"" + tool.type + "\" twice");
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

std::map<std::string, std::string> read_stop_reasons(const json& value, const Where& where) {
    std::map<std::string, std::string> reasons;
    // Maps each wire stop string to a stop kind name, which stop_kind_named must recognise. The
    // result is ordered by wire string.
    for (const auto& [wire, kind] : expect_object(value, where).items()) {
        std::string name = read_nonempty_string(kind, where.member(wire));
        if (!stop_kind_named(name)) {
            where.member(wire).fail(where.member(wire).path + " names no stop kind: \"" + name +
                                    "\" (one of " + stop_kind_names() + ")");
        }
        reasons.emplace(wire, std::move(name));
    }
    return reasons;
}

std::vector<std::string> read_origins(ObjectReader& reader) {
    auto origins = reader.string_list("openrouter_origins");
    for (std::size_t i = 0; i < origins.size(); ++i) {
        check_endpoint_url(origins[i], reader.where("openrouter_origins").element(i), true);
    }
    return origins;
}

void check_header_version(const FamilyRules& rules, const WireFamily& wire, const Where& where) {
    // A default header_version is only allowed when the wire family sends a version header. Even
    // then, it must also be one of header_versions.
    if (rules.header_version && wire.version_header.empty()) {
        where.member("header_version")
            .fail(where.member("header_version").path + " must be null: " + rules.family +
                  " sends no version header");
    }
    check_choice(rules.header_version, rules.header_versions, where.member("header_version"));
}

}  // namespace

FamilyRules read_family_rules(const json& entry, const Where& where) {
    ObjectReader reader(entry, where);
    FamilyRules rules;
    rules.family = reader.nonempty_string("family");
    // The family must be one the engine speaks before anything else is read, so the later header
    // check has a wire family to compare with.
    const WireFamily* wire = find_wire_family(rules.family);
    if (wire == nullptr) {
        reader.where("family").fail(
            reader.where("family").path + " \"" + rules.family +
            "\" is not a family the engine speaks; expected one of: " + wire_family_names());
    }
    rules.bindings = read_bindings(reader.object("bindings"));
    rules.defaults = read_defaults(reader.object("defaults"));
    rules.header_version =
        optional_member<std::string>(reader, "header_version", read_nonempty_string);
    rules.header_versions = reader.string_list("header_versions");
    rules.openrouter_origins = read_origins(reader);
    rules.reasoning_efforts = reader.string_list("reasoning_efforts");
    rules.reasoning_summaries = reader.string_list("reasoning_summaries");
    rules.service_tiers = reader.string_list("service_tiers");
    rules.thinking_levels = reader.string_list("thinking_levels");
    rules.required_output_cap = reader.boolean("required_output_cap");
    rules.server_tools =
        read_server_tools(reader.required("server_tools"), reader.where("server_tools"));
    rules.stop_reasons =
        read_stop_reasons(reader.required("stop_reasons"), reader.where("stop_reasons"));
    rules.temperature_forbidden_model_prefixes =
        reader.string_list("temperature_forbidden_model_prefixes");
    rules.temperature_range =
        read_range(reader.required("temperature_range"), reader.where("temperature_range"));
    rules.top_p_range = read_range(reader.required("top_p_range"), reader.where("top_p_range"));
    rules.thinking_minimum = reader.unsigned_integer("thinking_minimum");
    rules.thinking_top_p_minimum = reader.number("thinking_top_p_minimum");
    // Cross-checks run after finish(), so a malformed member is reported before any inconsistency
    // between members.
    reader.finish();
    check_header_version(rules, *wire, where);
    check_defaults_fit_family(rules.defaults, rules, where.member("defaults"));
    return rules;
}

ModelRules read_model_rules(const json& entry, const Where& where,
                            const std::vector<FamilyRules>& families) {
    ObjectReader reader(entry, where);
    ModelRules rules;
    rules.family = reader.nonempty_string("family");
    rules.model = reader.nonempty_string("model");
    rules.input_limit = reader.unsigned_integer("input_limit");
    rules.output_limit = reader.unsigned_integer("output_limit");
    rules.defaults = read_defaults(reader.object("defaults"));
    reader.finish();
    // Models are matched against families already read, so a policy's families must be read before
    // its models.
    const auto family = std::find_if(families.begin(), families.end(), [&](const FamilyRules& f) {
        return f.family == rules.family;
    });
    if (family == families.end()) {
        reader.where("family").fail(reader.where("family").path + " \"" + rules.family +
                                    "\" is not one of the policy's families");
    }
    // Both limits must be at least 1; a zero in either fails at the model entry itself.
    if (rules.input_limit == 0 || rules.output_limit == 0) {
        where.fail(where.path + " needs an input_limit and an output_limit of at least 1");
    }
    check_defaults_fit_family(rules.defaults, *family, where.member("defaults"));
    return rules;
}

}  // namespace qarn::descriptor
