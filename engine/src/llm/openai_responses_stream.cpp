// A streamed reply of the responses family: typed events ("response.created", the output items
// as they are added, their deltas and their completion, then "response.completed" or
// "response.incomplete"). The terminal event completes the stream; a "[DONE]" sentinel after
// it, which some services send, ends it.
//
// Events, in order: Begin and MessageBegin at "response.created"; a RawWire per event; a part
// per content part of a message item (text, refusal), per reasoning item (its summary text,
// then its encrypted content on the signature channel) and per function call (its arguments),
// each sealed when the wire finishes it; other output items as Opaque parts sealed with the
// finished item; at the terminal event UsageUpdate, the message seal (its wire output the
// response's output), Stop, ResponseEnvelope and Commit.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codec_support.hpp"
#include "kept_wire.hpp"
#include "openai_responses_codec.hpp"
#include "stream_message.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// A missing or non-integer member reads as 0, so an event without output_index refers to item 0.
std::int64_t integer_member(const Value& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Decodes the event stream into sink events. begun_ and done_ mark the first and the terminal
// event, items_ maps each output_index to the parts it opened, and message_ holds the parts being
// built.
class OpenAiResponsesStream : public StreamDecoder {
  public:
    explicit OpenAiResponsesStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view event_type, std::string_view data,
                  const EventSink& sink) override {
        // After the terminal event, one "[DONE]" is accepted. A second one, or any other data,
        // throws.
        if (done_) {
            // Some services close the stream with the chat family's sentinel.
            if (data == "[DONE]" && !sentinel_seen_) {
                sentinel_seen_ = true;
                return;
            }
            throw MalformedReply("The event stream went on after the response ended");
        }
        // The parsed event is shared, so the RawWire passed to the sink holds the same document
        // without copying it.
        const auto event =
            std::make_shared<const qarn::json::Document>(parse_reply_json(data, context_.limits));
        const Value& root = event->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        std::string type = text_member(root, "type");
        // The payload's own type wins. The server-sent event name is used only when the payload
        // has none.
        if (type.empty()) type = std::string(event_type);
        if (type == "error") {
            throw ReportedFailure(text_member(root, "message").empty()
                                      ? "The provider reported an error"
                                      : text_member(root, "message"),
                                  code_member(root, "code"));
        }
        const Value no_response = Value::object();
        const Value* response = object_member(root, "response");
        if (type == "response.failed") {
            throw_if_openai_responses_error(response ? *response : no_response);
        }
        // On the first event, Begin goes out before that event's RawWire, and begin()
        // (MessageBegin) after it. Without a response object, the id is read from an empty object.
        if (!begun_) sink(qarn::Begin{text_member(response ? *response : no_response, "id")});
        sink(qarn::RawWire{type, event});
        if (!begun_) begin(response ? *response : no_response, sink);
        on_typed_event(type, root, sink);
    }

    bool complete() const override { return done_; }
    std::uint64_t kept_bytes() const override { return kept_.bytes(); }

  private:
    // One output item and the parts it opened.
    struct Item {
        std::string type;
        // Set for every item type except message, whose text lives in contents instead.
        std::optional<qarn::LocalId> part;               // reasoning, function call, other
        // Keyed by content_index, so sealing walks the content parts in index order.
        std::map<std::int64_t, qarn::LocalId> contents;  // a message's content parts
        // Tells whether a reasoning summary needs a separator, and whether a function call's final
        // arguments must still be added.
        bool has_text = false;                           // its part has received text
    };

    void begin(const Value& response, const EventSink& sink) {
        begun_ = true;
        message_.begin(sink, text_member(response, "id"),
                       qarn::NativeContext::Family::OpenAiResponses,
                       text_member(response, "model"));
    }

    // Types not listed here produce only their RawWire.
    void on_typed_event(const std::string& type, const Value& root, const EventSink& sink) {
        if (type == "response.output_item.added") {
            add_item(root, sink);
        } else if (type == "response.content_part.added") {
            add_content(root, sink);
        } else if (type == "response.output_text.delta" || type == "response.refusal.delta") {
            message_.extend(sink, content_part(root), text_view(root, "delta"));
        } else if (type == "response.content_part.done") {
            const Value* part = object_member(root, "part");
            seal_keeping(content_part(root), part, sink);
        } else if (type == "response.reasoning_summary_part.added") {
            Item& reasoning = item(root);
            // A new summary part after earlier text adds a blank-line separator. For example,
            // summaries "a" and "b" become "a\n\nb", while a first, empty-so-far part adds
            // nothing.
            if (reasoning.has_text) message_.extend(sink, item_part(reasoning), "\n\n");
        } else if (type == "response.reasoning_summary_text.delta" ||
                   type == "response.function_call_arguments.delta") {
            Item& owner = item(root);
            owner.has_text = owner.has_text || !text_view(root, "delta").empty();
            message_.extend(sink, item_part(owner), text_view(root, "delta"));
        } else if (type == "response.output_item.done") {
            finish_item(root, sink);
        } else if (type == "response.completed" || type == "response.incomplete") {
            finish(type, root, sink);
        }
    }

    // A second added event with the same output_index reuses and overwrites that slot.
    void add_item(const Value& root, const EventSink& sink) {
        const Value* wire_item = object_member(root, "item");
        if (!wire_item) throw MalformedReply("An added output item is not an object");
        Item& added = items_[integer_member(root, "output_index")];
        added.type = text_member(*wire_item, "type");
        qarn::PartHeader header;
        // A message item opens no part of its own. Its wire form is only counted in kept_.
        if (added.type == "message") {  // its content parts open one by one
            kept_.count(*wire_item);
            return;
        }
        if (added.type == "reasoning") {
            header.wire_id = text_member(*wire_item, "id");
            header.wire_type = std::string(kReasoningSummary);
            added.part = message_.open(sink, qarn::PartKind::Reasoning, std::move(header));
        } else if (added.type == "function_call") {
            header.wire_id = text_member(*wire_item, "call_id");
            header.name = text_member(*wire_item, "name");
            header.wire_type = "function_call";
            added.part = message_.open(sink, qarn::PartKind::ToolCall, std::move(header));
            const std::string_view arguments = text_view(*wire_item, "arguments");
            added.has_text = !arguments.empty();
            // Arguments already present when the item is added are written at once, and has_text
            // records that they came.
            message_.extend(sink, *added.part, arguments);
        } else {
            header.wire_type = added.type;
            added.part = message_.open(sink, qarn::PartKind::Opaque, std::move(header));
        }
    }

    // output_text opens a Text part and refusal a Refusal part. Any other content type, including
    // a missing part, opens an Opaque part tagged with that type.
    void add_content(const Value& root, const EventSink& sink) {
        Item& message_item = item(root);
        const Value* part = object_member(root, "part");
        const std::string type = part ? text_member(*part, "type") : std::string();
        qarn::PartHeader header;
        qarn::PartKind kind = qarn::PartKind::Text;
        if (type == "refusal") {
            kind = qarn::PartKind::Refusal;
        } else if (type != "output_text") {
            kind = qarn::PartKind::Opaque;
            header.wire_type = type;
        }
        message_item.contents[integer_member(root, "content_index")] =
            message_.open(sink, kind, std::move(header));
    }

    // A message item seals all its content parts. A reasoning item adds its encrypted content on
    // the signature channel before sealing. Any other item is sealed with its finished wire form
    // kept.
    void finish_item(const Value& root, const EventSink& sink) {
        const Value* wire_item = object_member(root, "item");
        if (!wire_item) throw MalformedReply("A finished output item is not an object");
        Item& done = item(root);
        if (done.type == "message") {
            for (const auto& [index, part] : done.contents) message_.seal(sink, part);
            return;
        }
        const qarn::LocalId part = item_part(done);
        if (done.type == "reasoning") {
            message_.extend(sink, part, text_view(*wire_item, "encrypted_content"),
                            qarn::DeltaChannel::Signature);
            message_.seal(sink, part);
        } else if (done.type == "function_call") {
            // A function call takes the final item's arguments only when no arguments came before,
            // so streamed arguments are not written twice.
            if (!done.has_text) message_.extend(sink, part, text_view(*wire_item, "arguments"));
            message_.seal(sink, part);
        } else {
            seal_keeping(part, wire_item, sink);
        }
    }

    // Seals `part` with the wire form its closing event carries (none for null), which the
    // message keeps.
    void seal_keeping(qarn::LocalId part, const Value* wire, const EventSink& sink) {
        // The kept wire is counted against the part's current size before sealing.
        if (wire) kept_.count_beside_part(*wire, message_.bytes(part));
        message_.seal(sink, part, wire ? shared_document(*wire) : nullptr);
    }

    // The terminal event emits usage (when present), seals every part with the response's output
    // as the message's wire output, and emits the stop, the envelope without output, and the
    // commit. It then marks the stream done.
    void finish(const std::string& type, const Value& root, const EventSink& sink) {
        const Value* response = object_member(root, "response");
        if (!response) throw MalformedReply("The stream's last event carries no response");
        if (const Value* usage = object_member(*response, "usage")) {
            sink(qarn::UsageUpdate{openai_responses_usage(*usage)});
        }
        const Value* output = array_member(*response, "output");
        message_.seal_all(sink, output ? shared_document(*output) : nullptr);
        // The stop is chosen from the wire stop text and from whether any ToolCall part was
        // opened.
        sink(qarn::Stop{turn_stop_reason(context_.family, openai_responses_stop_text(*response),
                                         message_.has_part(qarn::PartKind::ToolCall))});
        Value envelope = *response;
        envelope.erase("output");
        sink(qarn::ResponseEnvelope{shared_document(std::move(envelope))});
        sink(qarn::Commit{type});
        done_ = true;
    }

    // A lookup for an output_index that was never added throws instead of creating an entry,
    // unlike add_item.
    Item& item(const Value& root) {
        const auto found = items_.find(integer_member(root, "output_index"));
        if (found == items_.end()) {
            throw MalformedReply("The stream referred to an output item it never added");
        }
        return found->second;
    }

    qarn::LocalId item_part(const Item& owner) const {
        if (!owner.part)
            throw MalformedReply("The stream sent text for an output item without any");
        return *owner.part;
    }

    qarn::LocalId content_part(const Value& root) {
        const Item& owner = item(root);
        const auto found = owner.contents.find(integer_member(root, "content_index"));
        if (found == owner.contents.end()) {
            throw MalformedReply("The stream referred to a content part it never added");
        }
        return found->second;
    }

    // This is a reference, so the decoder must not outlive the context it was made from.
    const DecodeContext& context_;
    bool begun_ = false;
    bool done_ = false;
    bool sentinel_seen_ = false;
    StreamMessage message_;
    std::map<std::int64_t, Item> items_;
    KeptWire kept_;
};

}  // namespace

// Each call returns a fresh decoder with its own state, one per streamed reply.
std::unique_ptr<StreamDecoder> OpenAiResponsesCodec::stream_decoder(
    const DecodeContext& context) const {
    return std::make_unique<OpenAiResponsesStream>(context);
}

}  // namespace brindlax::llm
