#include "brindlax/graph/tool_set.hpp"

#include <stdexcept>
#include <utility>

namespace brindlax::graph {

ToolSet::ToolSet(std::vector<std::unique_ptr<Tool>> tools) {
    for (const auto& tool : tools) {
        if (!tool) throw std::invalid_argument("ToolSet cannot own a null Tool");
    }
    tools_ = std::make_shared<const std::vector<std::unique_ptr<Tool>>>(std::move(tools));
}

Tool* ToolSet::find(std::string_view name) const {
    if (!tools_) return nullptr;
    for (const auto& tool : *tools_) {
        if (tool->get_name() == name) return tool.get();
    }
    return nullptr;
}

}  // namespace brindlax::graph
