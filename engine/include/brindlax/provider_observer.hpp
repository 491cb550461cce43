#pragma once

#include <functional>

#include "qarn/stream_event.hpp"

namespace brindlax {

// Watches one provider call: called with each event of the call, in order, on the thread that
// runs the call. An empty function watches nothing. Requests are copied freely, and their
// observers with them, so an observer must be cheap to copy. An exception it throws leaves the
// observer into the code that sends the request, which decides what the call makes of it.
using ProviderObserver = std::function<void(const qarn::StreamEvent&)>;

}  // namespace brindlax
