#include "kept_wire.hpp"

#include <utility>

namespace brindlax::llm {
namespace {

std::uint64_t size_of(const qarn::json::Value& value) { return value.dump().size(); }

}  // namespace

// Only growth counts, so a value that replaces one kept before the count began never takes
// away bytes that others added; a real reply's members keep their size as they are replaced.
void KeptWire::set(qarn::json::Value& object, const std::string& name, qarn::json::Value value) {
    const bool had = object.is_object() && object.contains(name);
    const std::uint64_t before = had ? size_of(object[name]) : 0;
    const std::uint64_t after = size_of(value) + (had ? 0 : name.size());
    if (after > before) bytes_ += after - before;
    object[name] = std::move(value);
}

void KeptWire::push(qarn::json::Value& array, qarn::json::Value value) {
    bytes_ += size_of(value);
    array.push_back(std::move(value));
}

void KeptWire::count(const qarn::json::Value& value) { bytes_ += size_of(value); }

}  // namespace brindlax::llm
