#pragma once

// The names under which the members of an engine enumeration are written in stored text and in
// messages: those of the members in Python. One table per enumeration, its members valued 0..N-1.
//
//     inline constexpr EnumNames<ContextPlacement, 2> kPlacements{
//         "ContextPlacement", {"BeforeLatestUser", "AfterLatestUser"}};
//     kPlacements.name(ContextPlacement::AfterLatestUser)   // "AfterLatestUser"
//     kPlacements.value("BeforeLatestUser")                 // ContextPlacement::BeforeLatestUser

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlax {

template <class Enum, std::size_t N>
class EnumNames {
  public:
    constexpr EnumNames(std::string_view enumeration, std::array<std::string_view, N> names)
        : enumeration_(enumeration), names_(names) {}

    // Whether `value` is one of the members.
    constexpr bool contains(Enum value) const { return static_cast<std::size_t>(value) < N; }

    // Throws std::invalid_argument for a value that names no member.
    std::string_view name(Enum value) const {
        if (!contains(value)) {
            throw std::invalid_argument(std::string(enumeration_) + " has no member " +
                                        std::to_string(static_cast<std::size_t>(value)));
        }
        return names_[static_cast<std::size_t>(value)];
    }

    // Throws std::invalid_argument for a name of no member.
    Enum value(std::string_view name) const {
        for (std::size_t index = 0; index < N; ++index) {
            if (names_[index] == name) return static_cast<Enum>(index);
        }
        throw std::invalid_argument(std::string(enumeration_) + " has no member named '" +
                                    std::string(name) + "'");
    }

  private:
    std::string_view enumeration_;
    std::array<std::string_view, N> names_;
};

}  // namespace brindlax
