/*
 * Keeps the last 32 assembled requests in one process-wide deque, each under its receipt id and
 * the model and messages of its source request. remember_assembled_request drops any entry with
 * the same receipt id, appends the new one and then drops the oldest past 32. assembled_request
 * returns a copy of the entry whose receipt id and source form both match. Both calls lock the
 * fork-safe mutex of a Kept object that is never destroyed.
 */
#include "assembled_requests.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/message_json.hpp"

namespace brindlax::pybind {
namespace {

constexpr std::size_t kKept = 32;

struct AssembledRequest {
    std::string receipt_id;
    json source;  // the model and messages of the request it was assembled from
    ProviderRequest assembled;
};

json source_form(const ProviderRequest& request) {
    return {{"model", request.model},
            {"messages", graph::chat_messages_to_json(provider_request_messages(request))}};
}

// A governed turn of a forked child looks here too.
struct Kept {
    ForkSafeMutex mutex;
    std::deque<AssembledRequest> requests;
};

Kept& kept() {
    static auto* requests = new Kept;  // never destroyed: threads may still turn at exit
    return *requests;
}
[[maybe_unused]] const bool kept_made = (kept(), true);  // at load: see fork_safety.hpp

}  // namespace

void remember_assembled_request(const std::string& receipt_id, const ProviderRequest& source,
                                ProviderRequest assembled) {
    // The source is converted to JSON before the lock is taken, so that conversion never holds up
    // other callers.
    AssembledRequest entry{receipt_id, source_form(source), std::move(assembled)};
    Kept& all = kept();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.requests,
                  [&](const AssembledRequest& held) { return held.receipt_id == receipt_id; });
    all.requests.push_back(std::move(entry));
    // The erase runs first and one entry is pushed, so the deque holds at most 33 here and one
    // pop_front brings it back to 32.
    if (all.requests.size() > kKept) all.requests.pop_front();
}

std::optional<ProviderRequest> assembled_request(const std::string& receipt_id,
                                                 const ProviderRequest& source) {
    const json asked = source_form(source);
    Kept& all = kept();
    std::lock_guard lock(all.mutex);
    const auto found =
        std::find_if(all.requests.begin(), all.requests.end(), [&](const AssembledRequest& held) {
            // A request with the same receipt but a different model or messages finds nothing. The
            // caller then gets nullopt, not another turn's window.
            return held.receipt_id == receipt_id && held.source == asked;
        });
    if (found == all.requests.end()) return std::nullopt;
    return found->assembled;
}

}  // namespace brindlax::pybind
