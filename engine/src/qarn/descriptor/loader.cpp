/*
 * Turns descriptor JSON text into a ValidatedDescriptor checked against a DescriptorPolicy.
 * read_descriptor parses within the policy's size and depth limits, then reads the identity,
 * family, base URL, API key placement and headers. It then layers on header settings from
 * overrides and the deployment environment, settles the API version header and sorts headers by
 * name. The key placement is read before any headers because every header, from any source, is
 * checked against it. The three load functions differ only in which header sources they pass, and
 * each runs read_descriptor inside load_or_failure.
 */
#include "qarn/descriptor/loader.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "endpoint_url.hpp"
#include "header_rules.hpp"
#include "wire_families.hpp"

namespace qarn::descriptor {
namespace {

using brindlax::json;

constexpr std::size_t kMaxIdLength = 128;

// One header to set on a descriptor, with where it came from for messages.
struct HeaderSetting {
    std::string name;
    std::string value;
    Where where;
};

std::string read_id(ObjectReader& reader) {
    auto id = reader.nonempty_string("id");
    // The id is 1 to kMaxIdLength letters, digits, '.', '_', '-' or ':', and starts with a letter
    // or digit; nonempty_string makes front() safe. "main.v2:eu" passes, while "_main" fails on
    // its first character.
    const bool well_formed = id.size() <= kMaxIdLength &&
                             std::isalnum(static_cast<unsigned char>(id.front())) &&
                             std::all_of(id.begin(), id.end(), [](char c) {
                                 return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                                        c == '_' || c == '-' || c == ':';
                             });
    if (!well_formed) {
        reader.where("id").fail(
            "descriptor.id must be 1 to 128 letters, digits, '.', '_', '-' or ':', starting with "
            "a letter or digit");
    }
    return id;
}

const FamilyRules& read_family(ObjectReader& reader, const DescriptorPolicy& policy) {
    const auto family = reader.nonempty_string("family");
    const FamilyRules* rules = policy.find_family(family);
    if (rules == nullptr) {
        // Lists the policy's families in policy order for the message.
        std::string known;
        for (const auto& entry : policy.families) {
            known += (known.empty() ? "" : ", ") + entry.family;
        }
        throw LoadError(
            LoadFailure{"unknown_family", "descriptor.family", -1,
                        "descriptor.family \"" + family +
                            "\" is not a family of the policy; expected one of: " + known});
    }
    return *rules;
}

// The key goes where the descriptor says, or where the family expects it.
ApiKeyPlacement read_api_key_placement(ObjectReader& reader, const WireFamily& wire) {
    const json* value = reader.optional("api_key");
    // Without an api_key member, the wire family's placement applies. anthropic.messages sends the
    // bare key in x-api-key; openai.chat sends it after "Bearer" in authorization.
    if (value == nullptr) {
        return {std::string(wire.api_key_header), std::string(wire.api_key_scheme)};
    }
    const Where where = reader.where("api_key");
    if (!value->is_object()) {
        where.fail(
            "descriptor.api_key must be an object naming where the key is sent, e.g. "
            "{\"header\": \"authorization\", \"scheme\": \"Bearer\"}; the key itself belongs in "
            "the runtime options");
    }
    ObjectReader placement(*value, where);
    ApiKeyPlacement result;
    result.header =
        checked_api_key_header(placement.nonempty_string("header"), placement.where("header"));
    if (const json* scheme = placement.optional("scheme")) {
        result.scheme = read_string(*scheme, placement.where("scheme"));
        // An empty scheme is accepted and sends the bare key; a non-empty scheme must be a single
        // token.
        if (!result.scheme.empty() && !is_token(result.scheme)) {
            placement.where("scheme").fail(
                "descriptor.api_key.scheme must be a token such as \"Bearer\", or empty");
        }
    }
    placement.finish();
    return result;
}

// Replaces the value of a header with the same name, or appends a new one. Names are already lower
// case, so this match ignores case.
void set_header(std::vector<Header>& headers, std::string name, std::string value) {
    const auto found = std::find_if(headers.begin(), headers.end(),
                                    [&](const Header& header) { return header.name == name; });
    if (found != headers.end()) {
        found->value = std::move(value);
    } else {
        headers.push_back({std::move(name), std::move(value)});
    }
}

std::vector<Header> read_headers(ObjectReader& reader, const ApiKeyPlacement& api_key) {
    std::vector<Header> headers;
    const json* value = reader.optional("headers");
    if (value == nullptr) {
        return headers;
    }
    const Where where = reader.where("headers");
    for (const auto& [name, header_value] : expect_object(*value, where).items()) {
        if (!header_value.is_string()) {
            where.fail("descriptor.headers must map header names to string values");
        }
        const auto text = header_value.get<std::string>();
        auto lowered = checked_header_name(name, text, api_key, where);
        // Duplicates are found after lowering, so "X-Trace" and "x-trace" in one object fail as a
        // pair.
        const bool seen = std::any_of(headers.begin(), headers.end(),
                                      [&](const Header& header) { return header.name == lowered; });
        if (seen) {
            throw LoadError(LoadFailure{"invalid_header", where.path, -1,
                                        where.path + ": the header \"" + lowered +
                                            "\" is named twice (header names ignore case)"});
        }
        headers.push_back({std::move(lowered), text});
    }
    return headers;
}

void apply_settings(ValidatedDescriptor& descriptor, const std::vector<HeaderSetting>& settings) {
    // `named` spans overrides and environment settings together, so a header set by both is
    // refused. Replacing a header from the descriptor itself is allowed through set_header.
    std::set<std::string> named;
    for (const auto& setting : settings) {
        // Each setting is checked against the descriptor's final key placement, so no override can
        // replace the API key header.
        auto name =
            checked_header_name(setting.name, setting.value, descriptor.api_key, setting.where);
        if (!named.insert(name).second) {
            throw LoadError(LoadFailure{
                "invalid_header", setting.where.path, -1,
                setting.where.path + ": the header \"" + name + "\" is overridden twice"});
        }
        set_header(descriptor.headers, std::move(name), setting.value);
    }
}

// Sends the family's API version: the one the headers chose, which the policy must accept,
// or else the policy's default.
void settle_version_header(ValidatedDescriptor& descriptor, const FamilyRules& family,
                           const WireFamily& wire) {
    // In the wire table only anthropic.messages names a version header, so every other family
    // returns here unchanged.
    if (wire.version_header.empty()) {
        return;
    }
    const auto found =
        std::find_if(descriptor.headers.begin(), descriptor.headers.end(),
                     [&](const Header& header) { return header.name == wire.version_header; });
    // No header chose a version, so the policy's default header_version is added when there is
    // one; otherwise no version header is sent.
    if (found == descriptor.headers.end()) {
        if (family.header_version) {
            descriptor.headers.push_back(
                {std::string(wire.version_header), *family.header_version});
        }
        return;
    }
    const auto& accepted = family.header_versions;
    // A chosen version must be listed in header_versions. An empty list refuses every version, and
    // the message then says "none".
    if (std::find(accepted.begin(), accepted.end(), found->value) == accepted.end()) {
        std::string list;
        for (const auto& version : accepted) {
            list += (list.empty() ? "" : ", ") + version;
        }
        throw LoadError(LoadFailure{"invalid_header", "descriptor.headers", -1,
                                    "the \"" + found->name +
                                        "\" header names a version the policy does not accept; "
                                        "accepted: " +
                                        (list.empty() ? "none" : list)});
    }
}

std::vector<HeaderSetting> override_settings(const HeaderOverrides& overrides) {
    std::vector<HeaderSetting> settings;
    const Where where{"invalid_header", "overrides"};
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        // Each override's path carries its position in the overrides list, so messages point at
        // that entry.
        settings.push_back({overrides[i].first, overrides[i].second, where.element(i)});
    }
    return settings;
}

void add_environment_settings(std::vector<HeaderSetting>& settings,
                              const DeploymentHeaderEnvironment& environment,
                              const std::string& family) {
    const Where where{"invalid_header", "environment"};
    const std::pair<const std::optional<std::string>&, const char*> entries[] = {
        {environment.anthropic_workspace_id, "anthropic_workspace_id"},
        {environment.anthropic_beta, "anthropic_beta"},
    };
    for (const auto& [value, member] : entries) {
        if (!value) {
            continue;
        }
        const auto at = where.member(member);
        // Environment headers apply only to anthropic.messages; a value set for any other family
        // fails rather than being dropped.
        if (family != "anthropic.messages") {
            at.fail(at.path + " applies only to anthropic.messages descriptors, not " + family);
        }
        std::string header(member);
        // The member name becomes the header name, so anthropic_workspace_id is sent as
        // anthropic-workspace-id.
        std::replace(header.begin(), header.end(), '_', '-');
        settings.push_back({std::move(header), *value, at});
    }
}

ValidatedDescriptor read_descriptor(std::string_view source,
                                    const std::shared_ptr<const DescriptorPolicy>& policy,
                                    const HeaderOverrides& overrides,
                                    const DeploymentHeaderEnvironment& environment) {
    // A missing policy is thrown as std::invalid_argument rather than failed through a Where.
    if (!policy) {
        throw std::invalid_argument("a descriptor is loaded against a policy; none was given");
    }
    const Where where{"invalid_descriptor", "descriptor"};
    const auto& resources = policy->codec_limits.resources;
    const json document =
        parse_document(source, {resources.descriptor_bytes, resources.descriptor_depth}, where);

    ObjectReader reader(document, where);
    if (reader.unsigned_integer("version") != 1) {
        reader.where("version").fail("descriptor.version must be 1");
    }
    ValidatedDescriptor descriptor;
    descriptor.id = read_id(reader);
    descriptor.revision = reader.unsigned_integer("revision");
    const FamilyRules& family = read_family(reader, *policy);
    // The policy's families were each tied to a wire family by read_family_rules, so this lookup
    // finds one.
    const WireFamily& wire = *find_wire_family(family.family);
    descriptor.family = family.family;
    descriptor.base_url = reader.nonempty_string("base_url");
    // base_url may carry a path, unlike the policy's openrouter origins.
    check_endpoint_url(descriptor.base_url, reader.where("base_url"), false);
    descriptor.api_key = read_api_key_placement(reader, wire);
    descriptor.headers = read_headers(reader, descriptor.api_key);
    reader.finish();

    // Overrides come before environment settings in the list. Both are applied after the
    // descriptor's own headers, so they can replace those, and before the version header is
    // settled, so they can choose a version.
    auto settings = override_settings(overrides);
    add_environment_settings(settings, environment, descriptor.family);
    apply_settings(descriptor, settings);
    settle_version_header(descriptor, family, wire);
    // Sorting by name makes the header order independent of where each header came from.
    std::sort(descriptor.headers.begin(), descriptor.headers.end(),
              [](const Header& a, const Header& b) { return a.name < b.name; });
    descriptor.policy = policy;
    return descriptor;
}

}  // namespace

Loaded<ValidatedDescriptor> load(std::string_view source,
                                 std::shared_ptr<const DescriptorPolicy> policy) {
    // No overrides and no environment headers are passed, so only the descriptor's own headers are
    // used.
    return load_or_failure([&] { return read_descriptor(source, policy, {}, {}); });
}

Loaded<ValidatedDescriptor> load_with_environment_headers(
    std::string_view source, const HeaderOverrides& overrides,
    std::shared_ptr<const DescriptorPolicy> policy) {
    // Passes the overrides but an empty deployment environment.
    return load_or_failure([&] { return read_descriptor(source, policy, overrides, {}); });
}

Loaded<ValidatedDescriptor> load_with_deployment_headers(
    std::string_view source, const HeaderOverrides& overrides,
    const DeploymentHeaderEnvironment& environment,
    std::shared_ptr<const DescriptorPolicy> policy) {
    return load_or_failure([&] { return read_descriptor(source, policy, overrides, environment); });
}

}  // namespace qarn::descriptor
