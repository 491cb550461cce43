/*
 * Evaluates a hook's predicate tree against a runtime event and derives the hook's input from that
 * event. A predicate reads either one of the event's three text fields or, for DataPointer, a
 * value found by pointer in the event's data. When the event carries no data, runtime_event_data()
 * puts a static null in its place. The mapper's result is a shared_ptr<const json>, so a pointer
 * mapping can share the event's own data instead of copying it.
 */
#include "brindlax/hooks/hook_matching.hpp"

#include <algorithm>
#include <memory>

#include "event_references.hpp"

namespace brindlax {
namespace {

// Returns null only for DataPointer, which tells the callers to look the value up by the
// predicate's pointer in the event's data.
const std::string* text_field(RuntimeEventField field, const RuntimeEvent& event) {
    switch (field) {
        case RuntimeEventField::Type:
            return &event.type;
        case RuntimeEventField::OwnerScope:
            return &event.owner_scope;
        case RuntimeEventField::RunId:
            return &event.run_id;
        case RuntimeEventField::DataPointer:
            break;
    }
    return nullptr;
}

bool field_equals(const HookPredicate& predicate, const RuntimeEvent& event) {
    // A text field equals only a JSON string with the same bytes: a value of 5 never matches a
    // run_id of "5".
    if (const std::string* text = text_field(predicate.field, event))
        return predicate.value.is_string() &&
               predicate.value.get_ref<const std::string&>() == *text;
    const json* found = hooks::value_at(runtime_event_data(event), predicate.pointer);
    return found && *found == predicate.value;
}

bool field_exists(const HookPredicate& predicate, const RuntimeEvent& event) {
    // For a text field, existence means the text is non-empty.
    if (const std::string* text = text_field(predicate.field, event)) return !text->empty();
    return hooks::value_at(runtime_event_data(event), predicate.pointer) != nullptr;
}

}  // namespace

const json& runtime_event_data(const RuntimeEvent& event) {
    static const json none;
    return event.data ? *event.data : none;
}

json runtime_event_document(const RuntimeEvent& event) {
    return {{"type", event.type},
            {"owner_scope", event.owner_scope},
            {"run_id", event.run_id},
            {"data", runtime_event_data(event)}};
}

bool hook_predicate_matches(const HookPredicate& predicate, const RuntimeEvent& event) {
    const auto matches = [&event](const HookPredicate& child) {
        return hook_predicate_matches(child, event);
    };
    switch (predicate.kind) {
        case HookPredicateKind::True:
            return true;
        // An All with no children matches, and an Any with no children does not, as all_of and
        // any_of behave on an empty range.
        case HookPredicateKind::All:
            return std::all_of(predicate.children.begin(), predicate.children.end(), matches);
        case HookPredicateKind::Any:
            return std::any_of(predicate.children.begin(), predicate.children.end(), matches);
        case HookPredicateKind::Not:
            // Negates only the first child and ignores any others; a Not without children never
            // matches.
            return !predicate.children.empty() && !matches(predicate.children.front());
        case HookPredicateKind::Equals:
            return field_equals(predicate, event);
        case HookPredicateKind::Exists:
            return field_exists(predicate, event);
    }
    // A kind outside the enumeration matches nothing.
    return false;
}

std::shared_ptr<const json> map_hook_input(const HookInputMapper& mapper,
                                           const RuntimeEvent& event) {
    switch (mapper.kind) {
        case HookInputMapperKind::JsonPointer: {
            const json* found = hooks::value_at(runtime_event_data(event), mapper.json_pointer);
            // Points into the shared data (or at the static null of an event without any).
            if (found) return std::shared_ptr<const json>(event.data, found);
            break;
        }
        case HookInputMapperKind::Template:
            return std::make_shared<const json>(hooks::fill_template(mapper.value_template, event));
        // The input is the whole event document, whichever mapper id the definition names; the
        // runner carries that id separately in the invocation.
        case HookInputMapperKind::HostMapper:
            return std::make_shared<const json>(runtime_event_document(event));
    }
    // A pointer that finds nothing gives a shared null input.
    return std::make_shared<const json>();
}

}  // namespace brindlax
