// The five live list types. They come before every other unit because units use empty lists
// of them as argument defaults.

#include "brindlax/chat.hpp"
#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/send.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/value_list.hpp"

namespace brindlax::pybind {

void init_lists(py::module_& module) {
    bind_value_list<ChatMessageList>(module, "ChatMessageList",
                                     "Live mutable vector of portable graph ChatMessage values.");
    bind_value_list<ChatToolList>(
        module, "ChatToolList",
        "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
    bind_value_list<ToolCallList>(
        module, "ToolCallList",
        "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
    bind_value_list<graph::ChannelWriteList>(
        module, "ChannelWriteList",
        "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
    bind_value_list<graph::SendList>(
        module, "SendList", "List of Send. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace brindlax::pybind
