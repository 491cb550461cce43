/*
 * Turns two JSON texts, one holding family and model rules and one holding codec limits, into one
 * immutable DescriptorPolicy. read_policy parses both under bounds taken from the built-in
 * resource limits. It then reads version, revision and families, then the models, which are
 * checked against the families already read, and last the limits. load_policy hands back a
 * LoadFailure in place of a thrown error, and builtin_policy loads the built-in texts once and
 * treats any failure there as a logic error.
 */
#include "qarn/descriptor/descriptor_policy.hpp"

#include <algorithm>
#include <stdexcept>

#include "qarn/digest.hpp"

namespace qarn::descriptor {
namespace {

using brindlax::json;

// Policy documents are bounded by the built-in limits, not by the codec limits they carry, so a
// policy cannot widen the bounds it is parsed under.
JsonBounds policy_document_bounds() {
    const auto& resources = builtin_codec_limits().resources;
    return {resources.policy_bytes, resources.policy_depth};
}

std::vector<FamilyRules> read_families(ObjectReader& reader) {
    const Where where = reader.where("families");
    std::vector<FamilyRules> families;
    for (const auto& entry : expect_array(reader.required("families"), where)) {
        // Every entry is either added or throws, so families.size() is always the index of the
        // current entry.
        const auto entry_where = where.element(families.size());
        auto rules = read_family_rules(entry, entry_where);
        const bool seen = std::any_of(families.begin(), families.end(), [&](const FamilyRules& f) {
            return f.family == rules.family;
        });
        // Family names must be unique; the second entry with a name already seen fails at its own
        // index.
        if (seen) {
            entry_where.fail(where.path + " lists the family \"" + rules.family + "\" twice");
        }
        families.push_back(std::move(rules));
    }
    if (families.empty()) {
        where.fail(where.path + " must list at least one family");
    }
    return families;
}

std::vector<ModelRules> read_models(ObjectReader& reader,
                                    const std::vector<FamilyRules>& families) {
    const Where where = reader.where("models");
    std::vector<ModelRules> models;
    for (const auto& entry : expect_array(reader.required("models"), where)) {
        const auto entry_where = where.element(models.size());
        auto rules = read_model_rules(entry, entry_where, families);
        // Only the family and model pair must be unique, so one model name may appear under two
        // families.
        const bool seen = std::any_of(models.begin(), models.end(), [&](const ModelRules& m) {
            return m.family == rules.family && m.model == rules.model;
        });
        if (seen) {
            entry_where.fail(where.path + " lists the model \"" + rules.model + "\" of " +
                             rules.family + " twice");
        }
        models.push_back(std::move(rules));
    }
    // Unlike families, an empty models list is accepted.
    return models;
}

std::shared_ptr<const DescriptorPolicy> read_policy(std::string_view family_json,
                                                    std::string_view resource_json) {
    const JsonBounds bounds = policy_document_bounds();
    const Where family_where{"invalid_policy", "policy"};
    const Where resource_where{"invalid_policy", "codec_limits"};
    const json family_document = parse_document(family_json, bounds, family_where);
    const json resource_document = parse_document(resource_json, bounds, resource_where);

    auto policy = std::make_shared<DescriptorPolicy>();
    ObjectReader reader(family_document, family_where);
    if (reader.unsigned_integer("version") != 1) {
        reader.where("version").fail("policy.version must be 1");
    }
    policy->revision = reader.unsigned_integer("revision");
    policy->families = read_families(reader);
    // Must come after read_families, since each model is read against policy->families.
    policy->models = read_models(reader, policy->families);
    reader.finish();
    policy->codec_limits = read_codec_limits(resource_document, resource_where);
    // dump() rewrites each parsed document in nlohmann's compact form with object members in key
    // order, so texts that differ only in spacing or member order get the same identity.
    policy->identity = qarn::sha256(family_document.dump() + "\n" + resource_document.dump());
    return policy;
}

}  // namespace

const FamilyRules* DescriptorPolicy::find_family(std::string_view family) const {
    const auto found =
        std::find_if(families.begin(), families.end(),
                     [&](const FamilyRules& rules) { return rules.family == family; });
    // The pointer refers into families and stays valid only while this policy lives.
    return found == families.end() ? nullptr : &*found;
}

std::shared_ptr<const DescriptorPolicy> builtin_policy() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* policy = [] {
        auto loaded = load_policy(builtin_policy_json(), builtin_codec_defaults_json());
        // If the built-in texts fail to load, logic_error leaves this first call and the static
        // stays unset, so a later call tries again.
        if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
            throw std::logic_error("the built-in descriptor policy is invalid: " +
                                   failure->message);
        }
        return new std::shared_ptr<const DescriptorPolicy>(
            std::get<std::shared_ptr<const DescriptorPolicy>>(std::move(loaded)));
    }();
    return *policy;
}

Loaded<std::shared_ptr<const DescriptorPolicy>> load_policy(std::string_view family_json,
                                                            std::string_view resource_json) {
    // load_or_failure gives back either the policy or a LoadFailure, the two alternatives that
    // builtin_policy tests for.
    return load_or_failure([&] { return read_policy(family_json, resource_json); });
}

}  // namespace qarn::descriptor
