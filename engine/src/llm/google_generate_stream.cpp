// A streamed reply of the generate-content family: one GenerateContentResponse per event, each
// with the next parts of the one candidate; the last one carries the finish reason and the
// final usage metadata. There is no sentinel: the finish reason completes the stream.
//
// Events, in order: Begin with the first event; a RawWire per event; MessageBegin with the
// first candidate; text and thought summaries as parts that run on while the wire continues
// them, a thought signature on the signature channel (one that came on text as a Thought part
// after the text, as in a collected reply), each function call as a whole part; UsageUpdate
// whenever the usage metadata comes (Partial at most before the last event); at the finish reason
// the seals (the message's wire output a content of every part the events brought, a run of text
// joined into one), Stop, ResponseEnvelope and Commit.

#include <optional>
#include <string>
#include <utility>

#include "codec_support.hpp"
#include "google_generate_codec.hpp"
#include "kept_wire.hpp"
#include "stream_message.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

bool is_thought(const Value& part) {
    const auto found = part.find("thought");
    return found != part.end() && found->is_boolean() && found->get<bool>();
}

// A part that holds text and nothing else but a thought flag.
bool is_bare_text(const Value& part) {
    for (const auto& [key, value] : part.items()) {
        if (key == "text" ? !value.is_string() : key != "thought") return false;
    }
    return part.contains("text");
}

// Whether `part` only carries on the text of `previous`, as each chunk of a run of text does.
bool continues_text(const Value& previous, const Value& part) {
    return is_bare_text(previous) && is_bare_text(part) && is_thought(previous) == is_thought(part);
}

class GoogleGenerateStream : public StreamDecoder {
  public:
    explicit GoogleGenerateStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view, std::string_view data, const EventSink& sink) override {
        if (done_) throw MalformedReply("The event stream went on after its finish reason");
        const auto event =
            std::make_shared<const qarn::json::Document>(parse_reply_json(data, context_.limits));
        const Value& root = event->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        throw_if_google_error(root);
        if (!begun_) {
            sink(qarn::Begin{text_member(root, "responseId")});
            begun_ = true;
        }
        sink(qarn::RawWire{"GenerateContentResponse", event});
        for (const auto& [name, value] : root.items()) {
            if (name != "candidates") kept_.set(envelope_, name, value);
        }
        const Value* candidates = array_member(root, "candidates");
        std::string finish_reason;
        if (candidates && !candidates->empty()) {
            begin_message(root, sink);
            const Value& candidate = candidates->front();
            const Value* content = object_member(candidate, "content");
            if (content && content->contains("role")) {
                kept_.set(wire_content_, "role", (*content)["role"]);
            }
            if (const Value* parts = content ? array_member(*content, "parts") : nullptr) {
                for (const auto& part : *parts) {
                    const std::uint64_t handed_on = message_.bytes();
                    on_part(part, sink);
                    add_to_wire_content(part, message_.bytes() - handed_on);
                }
            }
            finish_reason = text_member(candidate, "finishReason");
        }
        const std::string blocked =
            candidates && !candidates->empty() ? std::string() : google_block_reason(root);
        if (const Value* usage = object_member(root, "usageMetadata")) {
            // The counts of a chunk before the last are running ones.
            const qarn::Usage counts = google_generate_usage(*usage);
            const bool last = !finish_reason.empty() || !blocked.empty();
            sink(qarn::UsageUpdate{last ? counts : provisional_usage(counts)});
        }
        if (!finish_reason.empty()) {
            finish(turn_stop_reason(context_.family, finish_reason,
                                    message_.has_part(qarn::PartKind::ToolCall)),
                   sink);
        } else if (!blocked.empty()) {
            // A prompt the provider refused has no candidates: its block reason is the stop.
            begin_message(root, sink);
            finish(stop_reason(context_.family, blocked), sink);
        }
    }

    bool complete() const override { return done_; }
    std::uint64_t kept_bytes() const override { return kept_.bytes(); }

  private:
    void begin_message(const Value& root, const EventSink& sink) {
        message_.begin(sink, text_member(root, "responseId"),
                       qarn::NativeContext::Family::GoogleGenerate,
                       text_member(root, "modelVersion"));
    }

    // The open text or thought part, when it is of `kind`; otherwise the open part is sealed
    // and a new one of `kind` opens.
    qarn::LocalId running(qarn::PartKind kind, const EventSink& sink) {
        if (open_ && open_kind_ == kind) return *open_;
        seal_open(sink);
        open_ = message_.open(sink, kind, {});
        open_kind_ = kind;
        return *open_;
    }

    void seal_open(const EventSink& sink) {
        if (open_) message_.seal(sink, *open_);
        open_.reset();
    }

    void on_part(const Value& part, const EventSink& sink) {
        if (!part.is_object()) throw MalformedReply("A streamed part is not an object");
        if (part.contains("functionCall")) {
            seal_open(sink);
            whole_part(google_function_call(part, ++calls_, context_), sink);
            return;
        }
        if (!part.contains("text")) {
            seal_open(sink);
            qarn::PartHeader header;
            header.wire_type = part.empty() ? std::string() : part.begin().key();
            header.wire_metadata = shared_document(part);
            message_.seal(sink, message_.open(sink, qarn::PartKind::Opaque, std::move(header)));
            return;
        }
        const std::string_view text = text_view(part, "text");
        const std::string_view signature = text_view(part, "thoughtSignature");
        if (is_thought(part)) {
            const qarn::LocalId thought = running(qarn::PartKind::Thought, sink);
            message_.extend(sink, thought, text);
            message_.extend(sink, thought, signature, qarn::DeltaChannel::Signature);
            return;
        }
        if (!text.empty()) message_.extend(sink, running(qarn::PartKind::Text, sink), text);
        if (!signature.empty()) {
            seal_open(sink);
            const qarn::LocalId thought = message_.open(sink, qarn::PartKind::Thought, {});
            message_.extend(sink, thought, signature, qarn::DeltaChannel::Signature);
            message_.seal(sink, thought);
        }
    }

    // A function call arrives whole: its part opens, takes its arguments and seals at once.
    void whole_part(const qarn::Part& part, const EventSink& sink) {
        qarn::PartHeader header;
        std::string arguments;
        if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            header = {call->id, call->name, call->kind, call->wire_type, call->wire_metadata};
            arguments = call->input ? call->input->root().dump() : "{}";
        } else {
            const auto& invalid = std::get<qarn::InvalidToolCall>(part);
            header = {invalid.id, invalid.name, invalid.kind, invalid.wire_type,
                      invalid.wire_metadata};
            arguments = invalid.raw_fragment;
        }
        const qarn::LocalId id = message_.open(sink, qarn::PartKind::ToolCall, std::move(header));
        message_.extend(sink, id, arguments);
        message_.seal(sink, id);
    }

    // A run of text is one part, as a collected reply carries it: a long generation's part per
    // chunk would hold far more than its text. Another wire part is kept whole, counted but for
    // the `part_bytes` it handed on to the message's parts.
    void add_to_wire_content(const Value& part, std::uint64_t part_bytes) {
        Value& parts = wire_content_["parts"];
        if (!parts.empty() && continues_text(parts.back(), part)) {
            parts.back()["text"].get_ref<std::string&>().append(text_view(part, "text"));
        } else {
            kept_.count_beside_part(part, part_bytes);
            parts.push_back(part);
        }
    }

    // The content a collected reply carries: every part the chunks brought, in order.
    void finish(qarn::StopReason reason, const EventSink& sink) {
        const bool has_content = !wire_content_["parts"].empty();
        message_.seal_all(sink, has_content ? shared_document(wire_content_.value()) : nullptr);
        sink(qarn::Stop{std::move(reason)});
        sink(qarn::ResponseEnvelope{shared_document(envelope_.value())});
        sink(qarn::Commit{"finishReason"});
        done_ = true;
    }

    const DecodeContext& context_;
    bool begun_ = false;
    bool done_ = false;
    StreamMessage message_;
    std::optional<qarn::LocalId> open_;  // the text or thought part the wire may continue
    qarn::PartKind open_kind_ = qarn::PartKind::Text;
    std::size_t calls_ = 0;
    KeptObject wire_content_{Value{{"role", "model"}, {"parts", Value::array()}}};
    KeptObject envelope_;
    KeptWire kept_;
};

}  // namespace

std::unique_ptr<StreamDecoder> GoogleGenerateCodec::stream_decoder(
    const DecodeContext& context) const {
    return std::make_unique<GoogleGenerateStream>(context);
}

}  // namespace brindlax::llm
