#include "hook_definition_json.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "hook_names.hpp"

namespace brindlax::hooks {
namespace {

using hook_names::member_named;
using hook_names::name_of;

bool uses_field(HookPredicateKind kind) {
    return kind == HookPredicateKind::Equals || kind == HookPredicateKind::Exists;
}

bool uses_children(HookPredicateKind kind) {
    return kind == HookPredicateKind::All || kind == HookPredicateKind::Any ||
           kind == HookPredicateKind::Not;
}

json predicate_document(const HookPredicate& predicate) {
    json document = {{"kind", name_of(predicate.kind, hook_names::kPredicateKind)}};
    if (uses_children(predicate.kind)) {
        json children = json::array();
        for (const auto& child : predicate.children) children.push_back(predicate_document(child));
        document["children"] = std::move(children);
    }
    if (uses_field(predicate.kind)) {
        document["field"] = name_of(predicate.field, hook_names::kEventField);
        if (predicate.field == RuntimeEventField::DataPointer)
            document["pointer"] = predicate.pointer;
    }
    if (predicate.kind == HookPredicateKind::Equals) document["value"] = predicate.value;
    return document;
}

json mapper_document(const HookInputMapper& mapper) {
    json document = {{"kind", name_of(mapper.kind, hook_names::kInputMapperKind)}};
    switch (mapper.kind) {
        case HookInputMapperKind::JsonPointer:
            document["json_pointer"] = mapper.json_pointer;
            break;
        case HookInputMapperKind::Template:
            document["value_template"] = mapper.value_template;
            break;
        case HookInputMapperKind::HostMapper:
            document["host_mapper_id"] = mapper.host_mapper_id;
            break;
    }
    return document;
}

// Reads one JSON object of the text, key by key; finish() refuses the keys nobody asked for.
class ObjectReader {
  public:
    ObjectReader(const json& value, std::string where) : object_(value), where_(std::move(where)) {
        if (!object_.is_object()) fail("is not an object");
    }

    const json& take(const std::string& key) {
        const auto found = object_.find(key);
        if (found == object_.end()) fail("has no \"" + key + "\"");
        taken_.insert(key);
        return *found;
    }

    std::string take_string(const std::string& key) {
        const json& value = take(key);
        if (!value.is_string()) fail_at(key, "is not a string");
        return value.get<std::string>();
    }

    template <class Enum, std::size_t N>
    Enum take_member(const std::string& key, const std::array<std::string_view, N>& names) {
        const std::string name = take_string(key);
        if (auto member = member_named<Enum>(name, names)) return *member;
        fail_at(key, "names no member: \"" + name + "\"");
    }

    std::uint32_t take_uint32(const std::string& key) {
        const json& value = take(key);
        if (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            fail_at(key, "is not an integer from 0 to 4294967295");
        return value.get<std::uint32_t>();
    }

    void finish() const {
        for (const auto& [key, value] : object_.items()) {
            if (!taken_.count(key)) fail("has the unknown key \"" + key + "\"");
        }
    }

    std::string place(const std::string& key) const { return where_ + "." + key; }

    [[noreturn]] void fail_at(const std::string& key, const std::string& problem) const {
        throw std::invalid_argument("Hook definition text: " + place(key) + " " + problem);
    }

  private:
    [[noreturn]] void fail(const std::string& problem) const {
        throw std::invalid_argument("Hook definition text: " + where_ + " " + problem);
    }

    const json& object_;
    std::string where_;
    std::set<std::string> taken_;
};

HookPredicate predicate_from(const json& document, const std::string& where) {
    ObjectReader reader(document, where);
    HookPredicate predicate;
    predicate.kind = reader.take_member<HookPredicateKind>("kind", hook_names::kPredicateKind);
    if (uses_children(predicate.kind)) {
        const json& children = reader.take("children");
        if (!children.is_array()) reader.fail_at("children", "is not an array");
        for (std::size_t i = 0; i < children.size(); ++i) {
            predicate.children.push_back(predicate_from(
                children[i], reader.place("children") + "[" + std::to_string(i) + "]"));
        }
    }
    if (uses_field(predicate.kind)) {
        predicate.field = reader.take_member<RuntimeEventField>("field", hook_names::kEventField);
        if (predicate.field == RuntimeEventField::DataPointer)
            predicate.pointer = reader.take_string("pointer");
    }
    if (predicate.kind == HookPredicateKind::Equals) predicate.value = reader.take("value");
    reader.finish();
    return predicate;
}

HookInputMapper mapper_from(const json& document, const std::string& where) {
    ObjectReader reader(document, where);
    HookInputMapper mapper;
    mapper.kind = reader.take_member<HookInputMapperKind>("kind", hook_names::kInputMapperKind);
    switch (mapper.kind) {
        case HookInputMapperKind::JsonPointer:
            mapper.json_pointer = reader.take_string("json_pointer");
            break;
        case HookInputMapperKind::Template:
            mapper.value_template = reader.take("value_template");
            break;
        case HookInputMapperKind::HostMapper:
            mapper.host_mapper_id = reader.take_string("host_mapper_id");
            break;
    }
    reader.finish();
    return mapper;
}

std::set<std::string> capabilities_from(ObjectReader& reader) {
    const json& list = reader.take("required_capabilities");
    if (!list.is_array()) reader.fail_at("required_capabilities", "is not an array");
    std::set<std::string> capabilities;
    for (const auto& item : list) {
        if (!item.is_string()) reader.fail_at("required_capabilities", "holds a non-string");
        capabilities.insert(item.get<std::string>());
    }
    return capabilities;
}

}  // namespace

json definition_document(const HookDefinitionData& data) {
    return {{"format", kHookDefinitionFormat},
            {"definition_id", data.definition_id},
            {"priority", data.priority},
            {"phase", name_of(data.phase, hook_names::kPhase)},
            {"delivery", name_of(data.delivery, hook_names::kDelivery)},
            {"failure_mode", name_of(data.failure_mode, hook_names::kFailureMode)},
            {"idempotency", name_of(data.idempotency, hook_names::kIdempotency)},
            {"effect", name_of(data.effect, hook_names::kEffect)},
            {"target_id", data.target_id},
            {"required_capabilities", data.required_capabilities},
            {"predicate", predicate_document(data.predicate)},
            {"input_mapper", mapper_document(data.input_mapper)}};
}

HookDefinitionData definition_from_document(const json& document) {
    ObjectReader reader(document, "definition");
    if (reader.take_string("format") != kHookDefinitionFormat)
        reader.fail_at("format", std::string("is not \"") + kHookDefinitionFormat + "\"");
    HookDefinitionData data;
    data.definition_id = reader.take_string("definition_id");
    data.priority = reader.take_uint32("priority");
    data.phase = reader.take_member<HookPhase>("phase", hook_names::kPhase);
    data.delivery = reader.take_member<HookDelivery>("delivery", hook_names::kDelivery);
    data.failure_mode =
        reader.take_member<HookFailureMode>("failure_mode", hook_names::kFailureMode);
    data.idempotency = reader.take_member<HookIdempotency>("idempotency", hook_names::kIdempotency);
    data.effect = reader.take_member<ToolEffectClass>("effect", hook_names::kEffect);
    data.target_id = reader.take_string("target_id");
    data.required_capabilities = capabilities_from(reader);
    data.predicate = predicate_from(reader.take("predicate"), reader.place("predicate"));
    data.input_mapper = mapper_from(reader.take("input_mapper"), reader.place("input_mapper"));
    reader.finish();
    return data;
}

}  // namespace brindlax::hooks
