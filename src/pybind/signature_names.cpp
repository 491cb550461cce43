/*
 * Rewrites the signatures that pybind11 generated for a module's functions so that C++ class names
 * in them read as the classes' Python names. name_python_classes_in_signatures gathers the cleaned
 * C++ name and dotted Python name of every type in pybind11's registry at the time of the call,
 * longest first. It then walks the module's `__dict__` down through its own classes and
 * submodules, using a visited set so that each is entered once, and reaches functions through
 * properties and static and class methods. For each overload whose signature changes,
 * mend_function swaps the record's signature and the matching `name(signature)` text in the shared
 * docstring for new malloc'ed copies.
 */
#include "brindlax/pybind/signature_names.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brindlax::pybind {
namespace {

// Pairs of a registered class's C++ name and its Python name ("brindlax_engine._brindlax.X").
using ClassNames = std::vector<std::pair<std::string, std::string>>;

// Letters, digits, `_` and the `:` and `.` of qualified names all count as part of a name. So
// `ns::Foo` is not matched inside `ns::FooBar` or `outer::ns::Foo`.
bool is_name_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '.';
}

// The text with each C++ class name of `names` that stands as a whole name replaced by the
// class's Python name.
std::string with_python_class_names(std::string text, const ClassNames& names) {
    for (const auto& [cpp_name, python_name] : names) {
        // The search resumes from `at`, so text already handled is never searched again. For
        // example, with "Foo" mapped to "m.Foo" in "(a: Foo) -> FooBar", the first Foo is whole
        // and is replaced. The second is followed by 'B', so the search jumps to its end.
        for (auto at = text.find(cpp_name); at != std::string::npos; at = text.find(cpp_name, at)) {
            auto end = at + cpp_name.size();
            bool whole = (at == 0 || !is_name_character(text[at - 1])) &&
                         (end == text.size() || !is_name_character(text[end]));
            if (whole) {
                text.replace(at, cpp_name.size(), python_name);
                // Skipping past the inserted Python name keeps its own characters out of the next
                // search.
                at += python_name.size();
            } else {
                at = end;
            }
        }
    }
    return text;
}

// Longest first, so that no name is replaced inside a longer one that begins with it.
ClassNames registered_class_names() {
    ClassNames names;
    // pybind11's internal registry maps each C++ type to its type record. clean_type_id demangles
    // the raw type name into the spelling that generated signatures use.
    for (const auto& [cpp_type, info] : py::detail::get_internals().registered_types_cpp) {
        py::handle type(reinterpret_cast<PyObject*>(info->type));
        names.emplace_back(py::detail::clean_type_id(cpp_type.name()),
                           type.attr("__module__").cast<std::string>() + "." +
                               type.attr("__qualname__").cast<std::string>());
    }
    // std::sort leaves names of equal length in no fixed order. Two different names of the same
    // length cannot both be a whole-name match at the same position.
    std::sort(names.begin(), names.end(), [](const auto& left, const auto& right) {
        return left.first.size() > right.first.size();
    });
    return names;
}

// pybind11 owns its texts as malloc'ed strings and frees them with std::free.
template <typename Char>
void replace_owned_text(Char*& text, const std::string& replacement) {
    // strdup allocates with malloc, so pybind11's later std::free of the new text still pairs with
    // the right allocator.
    std::free(const_cast<char*>(text));
    text = strdup(replacement.c_str());
}

// Each overload's signature, and the same text where the docstring shows it; the docstrings'
// own texts stay as they are.
void mend_function(py::handle callable, const ClassNames& names) {
    // Only builtins made by pybind11 are touched: a function whose self is a pybind11
    // function-record capsule. Plain Python functions, other extensions' functions and
    // non-callables return unchanged.
    py::handle function = py::detail::get_function(callable);
    if (!function || !PyCFunction_Check(function.ptr())) {
        return;
    }
    py::handle self = PyCFunction_GET_SELF(function.ptr());
    if (!self || !py::isinstance<py::capsule>(self)) {
        return;
    }
    auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) {
        return;
    }
    // All overloads share one docstring, which lists each overload as its name followed by its
    // signature. Each record in the chain therefore edits the same text.
    auto& doc = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml->ml_doc;
    for (auto* record = capsule.get_pointer<py::detail::function_record>(); record != nullptr;
         record = record->next) {
        if (record->signature == nullptr) {
            continue;
        }
        std::string signature = record->signature;
        std::string mended = with_python_class_names(signature, names);
        // Overloads whose signature names no registered class keep their original strings, with no
        // free or copy.
        if (mended == signature) {
            continue;
        }
        if (doc != nullptr) {
            std::string line = std::string(record->name) + signature;
            std::string text = doc;
            // Every occurrence is replaced, and `at` moves past the replacement, so the mended
            // text is not searched again.
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
                text.replace(at, line.size(), record->name + mended);
                at += std::strlen(record->name) + mended.size();
            }
            replace_owned_text(doc, text);
        }
        // The record's own signature is replaced whether or not the function has a docstring.
        replace_owned_text(record->signature, mended);
    }
}

// Declared ahead because mend_member and mend_members call each other while recursing.
void mend_members(py::handle owner, const std::string& module_name, const ClassNames& names,
                  std::set<PyObject*>& visited);

// Classes and submodules of the module itself; a class's nested classes are members too.
bool is_own_namespace(py::handle member, const std::string& module_name) {
    // A module names itself by `__name__`, and a class by `__module__`. `rfind(prefix, 0) == 0` is
    // a starts-with test, so a class whose `__module__` is `<module>.a2a` belongs to `<module>`.
    const char* name_attribute = PyModule_Check(member.ptr()) ? "__name__" : "__module__";
    return py::str(member.attr(name_attribute)).cast<std::string>().rfind(module_name, 0) == 0;
}

void mend_member(py::handle member, const std::string& module_name, const ClassNames& names,
                 std::set<PyObject*>& visited) {
    // `visited.insert(...).second` is false for a class or module seen before, so aliases and
    // back-references are walked only once.
    if (PyType_Check(member.ptr()) || PyModule_Check(member.ptr())) {
        if (is_own_namespace(member, module_name) && visited.insert(member.ptr()).second) {
            mend_members(member, module_name, names, visited);
        }
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
        // A property's getter and setter are mended separately. A missing setter is None, which
        // mend_function ignores.
        mend_function(member.attr("fget"), names);
        mend_function(member.attr("fset"), names);
    } else if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type) ||
               PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type)) {
        // Static and class methods wrap their function, which `__func__` unwraps.
        mend_function(member.attr("__func__"), names);
    } else {
        // Any other member, including plain data, is handed over, and mend_function returns at
        // once for anything that is not a pybind11 function.
        mend_function(member, names);
    }
}

void mend_members(py::handle owner, const std::string& module_name, const ClassNames& names,
                  std::set<PyObject*>& visited) {
    for (auto item : owner.attr("__dict__").attr("values")()) {
        mend_member(item, module_name, names, visited);
    }
}

}  // namespace

void name_python_classes_in_signatures(py::module_& module) {
    // The module is seeded as visited, so a submodule that refers back to it does not walk it
    // again.
    std::set<PyObject*> visited{module.ptr()};
    mend_members(module, module.attr("__name__").cast<std::string>(), registered_class_names(),
                 visited);
}

}  // namespace brindlax::pybind
