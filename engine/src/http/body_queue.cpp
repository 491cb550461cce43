/*
 * Bounds the unread chunks of one response, and take() reports whether a transfer that was paused
 * may now resume.
 */
#include "body_queue.hpp"

#include <iterator>

namespace brindlax::http {

bool BodyQueue::push(std::string_view chunk) {
    const bool full = chunks_.size() + 1 > max_chunks_ || bytes_ + chunk.size() > max_bytes_;
    // An empty queue admits any chunk: with a max_bytes of 1024, a 4096-byte chunk joins an empty
    // queue, and the next chunk is then refused.
    if (!chunks_.empty() && full) {
        paused_ = true;
        return false;
    }
    chunks_.emplace_back(chunk);
    bytes_ += chunk.size();
    return true;
}

BodyQueue::Taken BodyQueue::take() {
    Taken taken{{std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end())},
                paused_};
    chunks_.clear();
    bytes_ = 0;
    paused_ = false;
    return taken;
}

}  // namespace brindlax::http
