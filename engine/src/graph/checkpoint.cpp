#include "brindlax/graph/checkpoint.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

namespace brindlax::graph {
namespace {

std::mt19937_64& id_random() {
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }()};
    return generator;
}

}  // namespace

std::string Checkpoint::generate_id() {
    using namespace std::chrono;
    const auto millis = static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    const std::uint64_t random_high = id_random()();
    const std::uint64_t random_low = id_random()();

    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
    for (int i = 6; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(random_high >> (8 * i));
    for (int i = 8; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(random_low >> (8 * (i - 8)));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x70);  // version 7
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace brindlax::graph
