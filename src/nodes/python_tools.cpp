// Tools given from Python, turned into engine tools.

#include "brindlax/pybind/python_tools.hpp"

#include <string>
#include <utility>

namespace brindlax::pybind {
namespace {

// An engine tool that shares a native tool with the Python `Tool` object it came from: the
// tool stays alive for as long as either holds it.
class SharedToolRef : public Tool {
  public:
    explicit SharedToolRef(std::shared_ptr<Tool> tool) : tool_(std::move(tool)) {}

    ChatTool get_definition() const override { return tool_->get_definition(); }
    std::string execute(const json& arguments) override { return tool_->execute(arguments); }
    std::string get_name() const override { return tool_->get_name(); }

  private:
    std::shared_ptr<Tool> tool_;
};

}  // namespace

std::vector<std::unique_ptr<Tool>> wrap_python_tools(py::handle tools) {
    std::vector<std::unique_ptr<Tool>> wrapped;
    if (tools.is_none()) return wrapped;
    const py::type native_tool = py::type::of<Tool>();
    for (py::handle element : py::iter(tools)) {
        if (!py::isinstance(element, native_tool)) {
            throw py::type_error(
                "Python tools are not supported yet: only native Tool objects "
                "can be given, not " +
                py::str(py::type::of(element)).cast<std::string>());
        }
        auto tool = element.cast<std::shared_ptr<Tool>>();
        if (!tool) throw py::cast_error("A Tool object holds no native tool");
        wrapped.push_back(std::make_unique<SharedToolRef>(std::move(tool)));
    }
    return wrapped;
}

}  // namespace brindlax::pybind
