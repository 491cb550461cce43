#pragma once

// Read-only views over engine objects that messages and stream events share. A view holds shared
// ownership, so it stays valid after the message or event it came from is changed or gone.

#include <memory>

#include "qarn/native_context.hpp"
#include "qarn/native_replay.hpp"

namespace brindlax::pybind {

// Python NativeReplay: a message's native replay payload.
struct NativeReplayView {
    std::shared_ptr<const qarn::NativeReplayPayload> payload;
};

// Python NativeContext: the family and model a native message came from.
struct NativeContextView {
    std::shared_ptr<const qarn::NativeContext> context;
};

}  // namespace brindlax::pybind
