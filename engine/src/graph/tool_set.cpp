/*
 * Holds a fixed list of tools behind a shared pointer to a const vector. Copies of a ToolSet
 * therefore share one list, and followed_by builds a new list instead of changing it. Both ways of
 * filling a set refuse null entries, and find returns the first tool whose name matches.
 */
#include "brindlax/graph/tool_set.hpp"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace brindlax::graph {

namespace {

void refuse_null_tools(const std::vector<std::unique_ptr<Tool>>& tools) {
    for (const auto& tool : tools) {
        if (!tool) throw std::invalid_argument("ToolSet cannot own a null Tool");
    }
}

}  // namespace

ToolSet::ToolSet(std::vector<std::unique_ptr<Tool>> tools) {
    refuse_null_tools(tools);
    tools_ = std::make_shared<const std::vector<std::shared_ptr<Tool>>>(
        std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
}

ToolSet ToolSet::followed_by(std::vector<std::unique_ptr<Tool>> more) const {
    refuse_null_tools(more);
    std::vector<std::shared_ptr<Tool>> tools;
    // A set whose tools_ is null counts as empty here, as it does in find.
    if (tools_) tools = *tools_;
    tools.insert(tools.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    ToolSet combined;
    combined.tools_ = std::make_shared<const std::vector<std::shared_ptr<Tool>>>(std::move(tools));
    return combined;
}

Tool* ToolSet::find(std::string_view name) const {
    if (!tools_) return nullptr;
    for (const auto& tool : *tools_) {
        // The first match wins, so a tool appended by followed_by under a name already present is
        // never found.
        if (tool->get_name() == name) return tool.get();
    }
    return nullptr;
}

}  // namespace brindlax::graph
