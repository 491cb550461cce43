/*
 * Keeps decoded JSON objects beside an index from member name to position and counted size, so
 * each lookup is a hash probe rather than a scan of the members. KeptWire adds an estimate of each
 * value it stores or is told about to one running total. It replaces a member's old count when
 * that member is set again.
 */
#include "kept_wire.hpp"

#include <algorithm>
#include <utility>

#include "brindlax/llm/wire_codec.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// What a value takes as JSON text, near enough to bound it: its strings and names, and a few bytes
// for every other token. Walking it costs far less than writing it out.
std::uint64_t size_of(const Value& value) {
    // Worked example: {"ab":"xyz"} estimates 2 for the braces, plus 2 + 4 for the name, plus 3 + 2
    // for the string, giving 13.
    switch (value.type()) {
        case Value::value_t::object: {
            std::uint64_t size = 2;
            for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
                size += name.size() + 4 + size_of(member);
            }
            return size;
        }
        case Value::value_t::array: {
            std::uint64_t size = 2;
            for (const auto& element : value) size += 1 + size_of(element);
            return size;
        }
        case Value::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        default:
            // Numbers, booleans and null each count a flat 8 bytes, whatever their length as text.
            return 8;
    }
}

Value::object_t::Container& members_of(Value& object) { return object.get_ref<Value::object_t&>(); }

}  // namespace

KeptObject::KeptObject(Value object) : object_(std::move(object)) {
    if (object_.is_null()) object_ = Value::object();
    if (!object_.is_object()) throw MalformedReply("A stream event's member is not a JSON object");
    const auto& members = members_of(object_);
    // Indexes the members the object began with, leaving each one's counted size at zero.
    for (std::size_t position = 0; position < members.size(); ++position) {
        members_[members[position].first].position = position;
    }
}

KeptObject::Member& KeptObject::member(const std::string& name) {
    // A new name is appended at the end as null, so its recorded position matches its index in the
    // members vector.
    const auto [found, added] = members_.try_emplace(name);
    if (added) {
        auto& members = members_of(object_);
        found->second.position = members.size();
        members.emplace_back(name, Value());
    }
    return found->second;
}

Value& KeptObject::operator[](const std::string& name) {
    return members_of(object_)[member(name).position].second;
}

// A member kept uncounted (one the object began with) frees what it held when replaced, but
// takes nothing off.
void KeptWire::set(KeptObject& object, const std::string& name, Value value) {
    KeptObject::Member& member = object.member(name);
    const std::uint64_t size = name.size() + size_of(value);
    // Takes off only what this member last counted, clamped so the total cannot wrap. For example,
    // with a total of 100, a member counted at 10 and a new name-plus-value size of 15, the total
    // becomes 105.
    bytes_ = bytes_ - std::min(bytes_, member.counted) + size;
    member.counted = size;
    members_of(object.object_)[member.position].second = std::move(value);
}

void KeptWire::keep(KeptObject& object, Value value) {
    object = KeptObject(std::move(value));
    for (auto& [name, member] : object.members_) {
        member.counted = name.size() + size_of(members_of(object.object_)[member.position].second);
        bytes_ += member.counted;
    }
}

void KeptWire::push(Value& array, Value value) {
    bytes_ += size_of(value);
    array.push_back(std::move(value));
}

void KeptWire::count(const Value& value) { bytes_ += size_of(value); }

void KeptWire::count_beside_part(const Value& value, std::uint64_t part_bytes) {
    const std::uint64_t size = size_of(value);
    // For example, a 50-byte value whose part took 30 adds 20; a part that took 60 adds nothing
    // rather than wrapping.
    bytes_ += size - std::min(size, part_bytes);
}

}  // namespace brindlax::llm
