#pragma once

#include <string>
#include <string_view>

namespace brindlax::governance_detail {

// An id or name as the governance messages quote it: 'chat'. Appended piece by piece: GCC 12
// warns (-Wrestrict) on "'" + std::string(...) at -O3.
inline std::string quoted_name(std::string_view name) {
    std::string text = "'";
    text.append(name).append("'");
    return text;
}

}  // namespace brindlax::governance_detail
