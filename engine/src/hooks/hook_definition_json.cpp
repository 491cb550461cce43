/*
 * Converts hook definition data to and from its JSON document. The writers emit only the keys each
 * kind uses, naming enum values through the hook_names tables. The readers mirror them, reading
 * the same keys for the same kinds through JsonFieldReader and calling finish on each object once
 * its keys are read. uses_field and uses_children are the shared kind tests that keep writer and
 * reader choosing the same keys.
 */
#include "hook_definition_json.hpp"

#include <string>
#include <utility>
#include <vector>

#include "brindlax/json_fields.hpp"
#include "hook_names.hpp"

namespace brindlax::hooks {
namespace {

bool uses_field(HookPredicateKind kind) {
    return kind == HookPredicateKind::Equals || kind == HookPredicateKind::Exists;
}

bool uses_children(HookPredicateKind kind) {
    return kind == HookPredicateKind::All || kind == HookPredicateKind::Any ||
           kind == HookPredicateKind::Not;
}

json predicate_document(const HookPredicate& predicate) {
    // True writes only its kind. Other keys are added below only for the kinds that use them.
    json document = {{"kind", hook_names::kPredicateKind.name(predicate.kind)}};
    if (uses_children(predicate.kind)) {
        json children = json::array();
        for (const auto& child : predicate.children) children.push_back(predicate_document(child));
        document["children"] = std::move(children);
    }
    if (uses_field(predicate.kind)) {
        document["field"] = hook_names::kEventField.name(predicate.field);
        // pointer is written only for DataPointer, matching check_field, which refuses a pointer
        // on any other field.
        if (predicate.field == RuntimeEventField::DataPointer)
            document["pointer"] = predicate.pointer;
    }
    // value is written only for Equals; Exists never carries one.
    if (predicate.kind == HookPredicateKind::Equals) document["value"] = predicate.value;
    return document;
}

json mapper_document(const HookInputMapper& mapper) {
    json document = {{"kind", hook_names::kInputMapperKind.name(mapper.kind)}};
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

// Each child gets its own reader, whose name extends this one's with ".children[i]", so messages
// point at the exact child.
HookPredicate predicate_from(JsonFieldReader fields) {
    HookPredicate predicate;
    predicate.kind = fields.member("kind", hook_names::kPredicateKind);
    if (uses_children(predicate.kind)) {
        const json& children = fields.array("children");
        for (std::size_t i = 0; i < children.size(); ++i) {
            predicate.children.push_back(predicate_from(JsonFieldReader(
                children[i], fields.what() + ".children[" + std::to_string(i) + "]")));
        }
    }
    // Same kind tests as predicate_document, so a predicate reads exactly the keys it was written
    // with.
    if (uses_field(predicate.kind)) {
        predicate.field = fields.member("field", hook_names::kEventField);
        if (predicate.field == RuntimeEventField::DataPointer)
            predicate.pointer = fields.text("pointer");
    }
    if (predicate.kind == HookPredicateKind::Equals) predicate.value = fields.value("value");
    // Called after every key this kind uses has been read.
    fields.finish();
    return predicate;
}

HookInputMapper mapper_from(JsonFieldReader fields) {
    HookInputMapper mapper;
    mapper.kind = fields.member("kind", hook_names::kInputMapperKind);
    switch (mapper.kind) {
        case HookInputMapperKind::JsonPointer:
            mapper.json_pointer = fields.text("json_pointer");
            break;
        case HookInputMapperKind::Template:
            mapper.value_template = fields.value("value_template");
            break;
        case HookInputMapperKind::HostMapper:
            mapper.host_mapper_id = fields.text("host_mapper_id");
            break;
    }
    fields.finish();
    return mapper;
}

}  // namespace

json definition_document(const HookDefinitionData& data) {
    // Every top-level key is always written, even an empty target_id or an empty capability list.
    return {{"format", kHookDefinitionFormat},
            {"definition_id", data.definition_id},
            {"priority", data.priority},
            {"phase", hook_names::kPhase.name(data.phase)},
            {"delivery", hook_names::kDelivery.name(data.delivery)},
            {"failure_mode", hook_names::kFailureMode.name(data.failure_mode)},
            {"idempotency", hook_names::kIdempotency.name(data.idempotency)},
            {"effect", hook_names::kEffect.name(data.effect)},
            {"target_id", data.target_id},
            {"required_capabilities", data.required_capabilities},
            {"predicate", predicate_document(data.predicate)},
            {"input_mapper", mapper_document(data.input_mapper)}};
}

HookDefinitionData definition_from_document(const json& document) {
    JsonFieldReader fields(document, "Hook definition text: definition");
    // The format is checked before any other field is read.
    if (fields.text("format") != kHookDefinitionFormat)
        fields.fail("format", std::string("is not \"") + kHookDefinitionFormat + "\"");
    HookDefinitionData data;
    data.definition_id = fields.text("definition_id");
    data.priority = fields.unsigned32("priority");
    data.phase = fields.member("phase", hook_names::kPhase);
    data.delivery = fields.member("delivery", hook_names::kDelivery);
    data.failure_mode = fields.member("failure_mode", hook_names::kFailureMode);
    data.idempotency = fields.member("idempotency", hook_names::kIdempotency);
    data.effect = fields.member("effect", hook_names::kEffect);
    data.target_id = fields.text("target_id");
    const std::vector<std::string> capabilities = fields.texts("required_capabilities");
    data.required_capabilities = {capabilities.begin(), capabilities.end()};
    // The nested objects get their own readers, each finished inside predicate_from and
    // mapper_from.
    data.predicate = predicate_from(fields.nested("predicate"));
    data.input_mapper = mapper_from(fields.nested("input_mapper"));
    // The top-level reader is finished last, after both nested objects.
    fields.finish();
    return data;
}

}  // namespace brindlax::hooks
