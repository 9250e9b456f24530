// The tools keep offsets, positions and sizes as signed 32-bit values that wrap around like
// the machine words they model; the arithmetic is done unsigned so that it never overflows.
#pragma once

#include <cstdint>

namespace rom {

// The low 32 bits of a position or size taken from the system.
inline std::int32_t low32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

inline std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

inline std::int32_t wrapSubtract(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

} // namespace rom
