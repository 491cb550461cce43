#pragma once

// A provider call that failed: the classified error and whatever arrived before it.

#include "qarn/completion.hpp"
#include "qarn/error.hpp"

namespace qarn {

struct Failure {
    Error error;
    PartialCompletion partial;  // always present; empty when nothing arrived
};

}  // namespace qarn
