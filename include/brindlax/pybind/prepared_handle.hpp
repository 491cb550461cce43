#pragma once

// PreparedHandle: the one-shot holder behind Python PreparedProviderRequest.
//
// A handle is made full, around a prepared request moved in, and lives in a shared pointer that
// the Python object and engine-side code share, so all of them see the same state. Sending the
// request takes it out, which leaves the handle consumed for good (unless the sender gives back a
// request it could not send); reading it leaves it in place.
// Both are done with the GIL held, so the GIL alone decides which of two threads takes a request.

#include <optional>
#include <stdexcept>
#include <utility>

#include "brindlax/prepared_provider_request.hpp"

namespace brindlax::pybind {

inline constexpr const char* kPreparedRequestConsumed =
    "Prepared provider request has already been consumed";

class PreparedHandle {
  public:
    explicit PreparedHandle(PreparedProviderRequest request) : request_(std::move(request)) {}

    bool consumed() const noexcept { return !request_.has_value(); }

    // The held request, left in place. Throws std::logic_error once the handle is consumed.
    const PreparedProviderRequest& get() const {
        if (!request_) throw std::logic_error(kPreparedRequestConsumed);
        return *request_;
    }

    // Moves the request out and empties the handle. Throws std::logic_error once consumed.
    PreparedProviderRequest take() {
        if (!request_) throw std::logic_error(kPreparedRequestConsumed);
        PreparedProviderRequest request = std::move(*request_);
        request_.reset();
        return request;
    }

    // Puts back a request taken out that was never sent, so the handle is full again.
    void give_back(PreparedProviderRequest request) { request_.emplace(std::move(request)); }

  private:
    std::optional<PreparedProviderRequest> request_;
};

}  // namespace brindlax::pybind
