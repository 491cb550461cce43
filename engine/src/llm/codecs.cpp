// The codecs the schema provider speaks, one per provider family.

#include "anthropic_messages_codec.hpp"
#include "brindlax/llm/wire_codec.hpp"
#include "google_generate_codec.hpp"
#include "google_interactions_codec.hpp"
#include "openai_chat_codec.hpp"
#include "openai_responses_codec.hpp"

namespace brindlax::llm {

const WireCodec* find_codec(std::string_view family) {
    // Never destroyed: engine threads may use them while the process exits.
    static const WireCodec* const codecs[] = {new OpenAiChatCodec, new OpenAiResponsesCodec,
                                              new AnthropicMessagesCodec, new GoogleGenerateCodec,
                                              new GoogleInteractionsCodec};
    for (const WireCodec* codec : codecs) {
        if (codec->family() == family) return codec;
    }
    return nullptr;
}

}  // namespace brindlax::llm
