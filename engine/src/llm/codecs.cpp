// The codecs the schema provider speaks, one per provider family.

#include "brindlax/llm/wire_codec.hpp"
#include "openai_chat_codec.hpp"

namespace brindlax::llm {

const WireCodec* find_codec(std::string_view family) {
    static const OpenAiChatCodec openai_chat;
    const WireCodec* const codecs[] = {&openai_chat};
    for (const WireCodec* codec : codecs) {
        if (codec->family() == family) return codec;
    }
    return nullptr;
}

}  // namespace brindlax::llm
