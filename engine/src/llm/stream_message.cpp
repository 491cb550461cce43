/*
 * Turns a decoder's calls into the stream events of one assistant message, each sent through the
 * sink passed to that call. begin emits MessageBegin once. open gives each part an id and an order
 * and emits PartBegin. extend counts bytes and forwards deltas. seal and seal_all emit PartSeal,
 * and seal_all ends with MessageSeal. The parts_ list is the shared state, and every lookup by id
 * goes through part(), which throws logic_error for an id never opened.
 */
#include "stream_message.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace brindlax::llm {

bool StreamMessage::has_part(qarn::PartKind kind) const {
    return std::any_of(parts_.begin(), parts_.end(),
                       [&](const OpenPart& part) { return part.kind == kind; });
}

void StreamMessage::begin(const EventSink& sink, const std::string& vendor_id,
                          qarn::NativeContext::Family family, std::string model) {
    // A second call sends no event and keeps the first call's vendor id, family and model.
    if (begun_) return;
    begun_ = true;
    auto context = std::make_shared<qarn::NativeContext>();
    context->family = family;
    context->model = std::move(model);
    sink(qarn::MessageBegin{kMessage, vendor_id.empty() ? std::nullopt : std::optional(vendor_id),
                            qarn::Role::Assistant, std::move(context)});
}

qarn::LocalId StreamMessage::open(const EventSink& sink, qarn::PartKind kind,
                                  qarn::PartHeader header) {
    if (sealed_) throw MalformedReply("The stream sent content after its message ended");
    if (!begun_) throw std::logic_error("A stream decoder opened a part before its message");
    // Ids follow the message's own. With kMessage 1 and two parts already open, the next part gets
    // 1 + 1 + 2 = 4 and order 2.
    const qarn::LocalId id{static_cast<std::uint32_t>(kMessage.value + 1 + parts_.size())};
    // The event goes out before the part is recorded, so a sink that throws leaves the part
    // unlisted.
    sink(qarn::PartBegin{kMessage, id, kind, std::move(header), parts_.size()});
    parts_.push_back({id, kind, 0});
    return id;
}

StreamMessage::OpenPart& StreamMessage::part(qarn::LocalId id) {
    const auto found = std::find_if(parts_.begin(), parts_.end(), [&](const OpenPart& part) {
        return part.id.value == id.value;
    });
    if (found == parts_.end())
        throw std::logic_error("A stream decoder used a part it never opened");
    return *found;
}

void StreamMessage::extend(const EventSink& sink, qarn::LocalId id, std::string_view bytes,
                           qarn::DeltaChannel channel) {
    OpenPart& open = part(id);
    if (open.sealed) throw MalformedReply("The stream sent content for a part after it ended");
    // This check comes after the sealed test, so even an empty delta to a sealed part throws.
    if (bytes.empty()) return;
    open.bytes += bytes.size();
    bytes_ += bytes.size();
    sink(qarn::PartDelta{id, open.kind, bytes, channel});
}

std::uint64_t StreamMessage::bytes(qarn::LocalId id) { return part(id).bytes; }

void StreamMessage::seal(const EventSink& sink, qarn::LocalId id,
                         qarn::SharedDocument wire_metadata) {
    OpenPart& open = part(id);
    if (open.sealed) return;
    open.sealed = true;
    sink(qarn::PartSeal{id, std::nullopt, std::move(wire_metadata)});
}

void StreamMessage::seal_all(const EventSink& sink, qarn::SharedDocument wire_output) {
    if (sealed_) return;
    sealed_ = true;
    for (OpenPart& open : parts_) {
        if (open.sealed) continue;
        open.sealed = true;
        // Parts sealed here carry no wire metadata; only seal() attaches it.
        sink(qarn::PartSeal{open.id, std::nullopt, nullptr});
    }
    // A message that never began still becomes sealed, so a later open throws MalformedReply, but
    // no MessageSeal is sent.
    if (begun_) sink(qarn::MessageSeal{kMessage, std::move(wire_output)});
}

}  // namespace brindlax::llm
