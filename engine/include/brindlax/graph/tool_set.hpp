#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "brindlax/tool.hpp"

namespace brindlax::graph {

// The tools a graph's nodes may offer to a model. The list is fixed when the set is made and
// shared by every copy, so copying a node context never copies tools.
class ToolSet {
  public:
    ToolSet() = default;
    // Takes ownership of the tools, in order; a null entry throws std::invalid_argument.
    explicit ToolSet(std::vector<std::unique_ptr<Tool>> tools);

    // A new set: these tools, then `more` (owned as the constructor owns them). The tools of
    // this set are shared with it, not copied.
    ToolSet followed_by(std::vector<std::unique_ptr<Tool>> more) const;

    std::size_t size() const noexcept { return tools_ ? tools_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    Tool& at(std::size_t index) const { return *tools_->at(index); }
    // The first tool whose get_name() is `name`, or null.
    Tool* find(std::string_view name) const;

  private:
    std::shared_ptr<const std::vector<std::shared_ptr<Tool>>> tools_;
};

}  // namespace brindlax::graph
