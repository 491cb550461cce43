/*
 * Builds hook definitions and reads them back. create checks every field with DefinitionCheck,
 * turns the data into a JSON document, refuses one nested deeper than kMaxTextDepth, and stores
 * the data with its canonical text. parse reads text with the same depth limit and goes through
 * create. It then accepts the text only if it equals that canonical text, so each accepted
 * definition has exactly one spelling. Problems come as invalid_argument naming the definition and
 * the place, such as "predicate.children[0].field".
 */
#include "brindlax/hooks/hook_definition.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "event_references.hpp"
#include "hook_definition_json.hpp"
#include "hook_names.hpp"

namespace brindlax {
namespace {

using hook_names::name_or_empty;
using hook_names::quoted_text;

// The deepest canonical text parse() reads; create() refuses a definition whose text would be
// deeper, so every definition it makes reads back.
constexpr std::size_t kMaxTextDepth = 128;

// Checks one definition's fields, naming the definition and the place of each problem.
class DefinitionCheck {
  public:
    // The definition_id is checked at construction, because every later message names the
    // definition by it.
    explicit DefinitionCheck(const HookDefinitionData& data) : data_(data) {
        if (data.definition_id.empty())
            throw std::invalid_argument("Hook definition needs a definition_id");
    }

    void run() const {
        // An empty place puts the problem directly after the quoted id.
        if (data_.target_id.empty()) fail("", "needs a target_id");
        require_member(data_.phase, hook_names::kPhase, "phase");
        require_member(data_.delivery, hook_names::kDelivery, "delivery");
        require_member(data_.failure_mode, hook_names::kFailureMode, "failure_mode");
        require_member(data_.idempotency, hook_names::kIdempotency, "idempotency");
        require_member(data_.effect, hook_names::kEffect, "effect");
        // count("") is non-zero when the empty string is among the capabilities.
        if (data_.required_capabilities.count(""))
            fail("required_capabilities", "holds an empty capability");
        // The top predicate is depth 1, and each child level adds one.
        check_predicate(data_.predicate, "predicate", 1);
        check_mapper(data_.input_mapper);
    }

  private:
    [[noreturn]] void fail(const std::string& where, const std::string& problem) const {
        throw std::invalid_argument("Hook definition " + quoted_text(data_.definition_id) +
                                    (where.empty() ? " " : ": " + where + " ") + problem);
    }

    template <class Enum, std::size_t N>
    void require_member(Enum value, const EnumNames<Enum, N>& names,
                        const std::string& where) const {
        // A value outside the names table, such as one cast from an integer, is reported by its
        // number.
        if (!names.contains(value))
            fail(where, std::to_string(static_cast<unsigned>(value)) + " names no member");
    }

    void check_predicate(const HookPredicate& predicate, const std::string& where,
                         std::size_t depth) const {
        // Checked before anything else at this level, so recursion stops at the first predicate
        // past the limit.
        if (depth > HookDefinition::kMaxPredicateDepth) {
            fail(where, "nests predicates deeper than " +
                            std::to_string(HookDefinition::kMaxPredicateDepth) + " levels");
        }
        require_member(predicate.kind, hook_names::kPredicateKind, where + ".kind");
        // field is checked for every kind, so require_no_field and check_field below only ever see
        // a known field.
        require_member(predicate.field, hook_names::kEventField, where + ".field");
        const std::string kind(hook_names::kPredicateKind.name(predicate.kind));
        switch (predicate.kind) {
            case HookPredicateKind::True:
                require_leaf(predicate, where, kind);
                require_no_field(predicate, where, kind);
                break;
            case HookPredicateKind::All:
            case HookPredicateKind::Any:
                if (predicate.children.empty()) fail(where, kind + " needs at least one child");
                require_no_field(predicate, where, kind);
                break;
            case HookPredicateKind::Not:
                if (predicate.children.size() != 1) fail(where, "Not needs exactly one child");
                require_no_field(predicate, where, kind);
                break;
            case HookPredicateKind::Equals:
            case HookPredicateKind::Exists:
                require_leaf(predicate, where, kind);
                check_field(predicate, where, kind);
                break;
        }
        // Children are checked after their parent's own rules, one level deeper each. Leaf kinds
        // have been required to have none.
        for (std::size_t i = 0; i < predicate.children.size(); ++i) {
            check_predicate(predicate.children[i], where + ".children[" + std::to_string(i) + "]",
                            depth + 1);
        }
    }

    void require_leaf(const HookPredicate& predicate, const std::string& where,
                      const std::string& kind) const {
        if (!predicate.children.empty()) fail(where, kind + " takes no children");
    }

    // Kinds that look at no field leave field, pointer and value at their defaults.
    void require_no_field(const HookPredicate& predicate, const std::string& where,
                          const std::string& kind) const {
        // Setting any of these, for example field DataPointer on an All, is refused.
        // predicate_document writes none of them for these kinds, so the text would not read back
        // the same.
        if (predicate.field != RuntimeEventField::Type || !predicate.pointer.empty() ||
            !predicate.value.is_null()) {
            fail(where, kind + " takes no field, pointer or value");
        }
    }

    void check_field(const HookPredicate& predicate, const std::string& where,
                     const std::string& kind) const {
        // DataPointer requires a well-formed pointer, and every other field requires an empty one.
        const bool at_pointer = predicate.field == RuntimeEventField::DataPointer;
        if (at_pointer && !hooks::is_json_pointer(predicate.pointer))
            fail(where + ".pointer", "is not a JSON pointer: " + quoted_text(predicate.pointer));
        if (!at_pointer && !predicate.pointer.empty())
            fail(where + ".pointer", "is only for the field DataPointer");
        if (predicate.kind == HookPredicateKind::Exists && !predicate.value.is_null())
            fail(where + ".value", "is only for Equals");
        // Equals on a named field compares text, so its value must be a string. With DataPointer,
        // any JSON value may be compared.
        if (predicate.kind == HookPredicateKind::Equals && !at_pointer &&
            !predicate.value.is_string()) {
            fail(where + ".value", "must be a string: " + kind + " compares it with the text of " +
                                       std::string(hook_names::kEventField.name(predicate.field)));
        }
    }

    // Each kind keeps only its own member, and the others must stay empty or null, matching
    // mapper_document, which writes only that member.
    void check_mapper(const HookInputMapper& mapper) const {
        require_member(mapper.kind, hook_names::kInputMapperKind, "input_mapper.kind");
        const bool pointer = mapper.kind == HookInputMapperKind::JsonPointer;
        const bool from_template = mapper.kind == HookInputMapperKind::Template;
        const bool host = mapper.kind == HookInputMapperKind::HostMapper;
        if (!pointer && !mapper.json_pointer.empty())
            fail("input_mapper.json_pointer", "is only for the kind JsonPointer");
        if (!from_template && !mapper.value_template.is_null())
            fail("input_mapper.value_template", "is only for the kind Template");
        if (!host && !mapper.host_mapper_id.empty())
            fail("input_mapper.host_mapper_id", "is only for the kind HostMapper");
        if (pointer && !hooks::is_json_pointer(mapper.json_pointer))
            fail("input_mapper.json_pointer",
                 "is not a JSON pointer: " + quoted_text(mapper.json_pointer));
        if (from_template) {
            if (auto problem = hooks::template_problem(mapper.value_template))
                fail("input_mapper.value_template", *problem);
        }
        // HostMapper needs a non-empty id. An empty json_pointer stays valid for JsonPointer,
        // where it names the whole document.
        if (host && mapper.host_mapper_id.empty()) fail("input_mapper.host_mapper_id", "is empty");
    }

    const HookDefinitionData& data_;
};

// Counts container levels: a scalar is 0, and {"a":[1]} is 2.
std::size_t depth_of(const json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

HookDefinition HookDefinition::create(HookDefinitionData data) {
    DefinitionCheck(data).run();
    const json document = hooks::definition_document(data);
    // Because only containers count, a document of depth exactly kMaxTextDepth is still accepted.
    if (depth_of(document) > kMaxTextDepth) {
        throw std::invalid_argument(
            "Hook definition " + hook_names::quoted_text(data.definition_id) +
            " nests its values deeper than " + std::to_string(kMaxTextDepth) + " levels");
    }
    std::string text;
    try {
        text = canonical_json_text(document);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument("Hook definition " +
                                    hook_names::quoted_text(data.definition_id) +
                                    " has no canonical text: " + error.what());
    }
    return HookDefinition(std::move(data), std::move(text));
}

HookDefinition HookDefinition::parse(std::string_view text) {
    // The same depth limit applies while reading, so a deeper text is refused before it is
    // converted.
    const json document = parse_json_text(text, "Hook definition text", kMaxTextDepth);
    HookDefinition definition = create(hooks::definition_from_document(document));
    // Compared byte for byte, so valid text with other key order or any whitespace is refused.
    if (definition.serialize_canonical() != text) {
        throw std::invalid_argument(
            "Hook definition text is not in canonical form (keys in byte order, no whitespace, "
            "as serialize_canonical() writes it)");
    }
    return definition;
}

std::string_view hook_phase_name(HookPhase phase) {
    return name_or_empty(phase, hook_names::kPhase);
}

std::string_view tool_effect_class_name(ToolEffectClass effect) {
    return name_or_empty(effect, hook_names::kEffect);
}

}  // namespace brindlax
