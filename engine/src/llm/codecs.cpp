// The codecs the schema provider speaks, one per provider family.

#include "anthropic_messages_codec.hpp"
#include "brindlax/llm/wire_codec.hpp"
#include "google_generate_codec.hpp"
#include "google_interactions_codec.hpp"
#include "openai_chat_codec.hpp"
#include "openai_responses_codec.hpp"

namespace brindlax::llm {

const WireCodec* find_codec(std::string_view family) {
    static const OpenAiChatCodec openai_chat;
    static const OpenAiResponsesCodec openai_responses;
    static const AnthropicMessagesCodec anthropic_messages;
    static const GoogleGenerateCodec google_generate;
    static const GoogleInteractionsCodec google_interactions;
    const WireCodec* const codecs[] = {&openai_chat, &openai_responses, &anthropic_messages,
                                       &google_generate, &google_interactions};
    for (const WireCodec* codec : codecs) {
        if (codec->family() == family) return codec;
    }
    return nullptr;
}

}  // namespace brindlax::llm
