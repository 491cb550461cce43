/*
 * Default Span and Tracer behaviour. set_attributes hands each attribute to the typed setter
 * matching its variant alternative, with bool as the remaining case. run_together simply runs the
 * operations on the calling thread.
 */
#include "brindlax/observability/tracer.hpp"

#include <type_traits>

namespace brindlax::observability {

void Span::set_attributes(const Attributes& attributes) {
    for (const auto& [key, value] : attributes) {
        std::visit(
            [this, &key](const auto& given) {
                using Value = std::decay_t<decltype(given)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    set_string_attribute(key, given);
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    set_int_attribute(key, given);
                } else if constexpr (std::is_same_v<Value, double>) {
                    set_double_attribute(key, given);
                } else {
                    set_bool_attribute(key, given);
                }
            },
            value);
    }
}

void Tracer::run_together(const std::function<void()>& operations) { operations(); }

}  // namespace brindlax::observability
