#pragma once

// The JSON form of a native provider message inside a history record's canonical text. It keeps
// every field of every part kind, the native replay payload and the wire output. Wire documents
// are written as their compact text, so their member order survives the canonical form, which
// sorts the members of every object it writes (docs/context.md).

#include "brindlax/json.hpp"
#include "qarn/message.hpp"

namespace brindlax::context_detail {

// Throws std::invalid_argument for an enumeration value that names no member.
json native_message_to_json(const qarn::Message& message);

// Throws std::invalid_argument for a value that native_message_to_json did not write.
qarn::Message native_message_from_json(const json& value);

}  // namespace brindlax::context_detail
