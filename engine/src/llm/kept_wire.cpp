#include "kept_wire.hpp"

#include <algorithm>
#include <utility>

namespace brindlax::llm {
namespace {

std::uint64_t size_of(const qarn::json::Value& value) { return value.dump().size(); }

}  // namespace

// A member kept before the count began (a message's start, a part's first form) frees what it
// held when replaced, but never takes off more than was counted.
void KeptWire::set(qarn::json::Value& object, const std::string& name, qarn::json::Value value) {
    if (object.is_object() && object.contains(name)) {
        bytes_ -= std::min(bytes_, name.size() + size_of(object[name]));
    }
    bytes_ += name.size() + size_of(value);
    object[name] = std::move(value);
}

void KeptWire::push(qarn::json::Value& array, qarn::json::Value value) {
    bytes_ += size_of(value);
    array.push_back(std::move(value));
}

void KeptWire::count(const qarn::json::Value& value) { bytes_ += size_of(value); }

}  // namespace brindlax::llm
