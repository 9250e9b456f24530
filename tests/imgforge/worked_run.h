// The worked Imgforge run as fixtures: an input image built from (offset, bytes) rows, and the
// 386-byte image Imgforge makes of it with a 241-byte template. Shared by the tool's own tests
// and its fault-injection table.
#pragma once

#include <cstddef>

#include "testsupport.h"

namespace imgforgefixture {

using romtest::bytes;
using romtest::Bytes;

// `count` bytes counting up from `first`, so that every copied byte shows where it came from.
inline Bytes ramp(int first, std::size_t count) {
    Bytes result;
    for (std::size_t i = 0; i < count; ++i) {
        result.push_back(static_cast<char>((first + static_cast<int>(i)) & 0xFF));
    }
    return result;
}

inline Bytes templateImage(std::size_t length) {
    return ramp(0x80, length);
}

// Signature at 0x40; script table at 0x100 (entries 1 and 3); tables B, C, D of 4, 4 and 8
// bytes; two 9-byte records pointing at the shared block 0x132; script 1 calls 0x160;
// trailing block at 0x180.
inline Bytes workedInput() {
    return romtest::image(
        512, 0xFF,
        {
            {0x040, bytes({0x7F, 0x4E, 0x56})},
            {0x08A, bytes({0x00, 0x01, 0x10, 0x01, 0x14, 0x01, 0x18, 0x01, 0x20, 0x01})},
            {0x0B2, bytes({0x80, 0x01})},
            {0x100, bytes({0x50, 0x01, 0x00, 0x00, 0x58, 0x01, 0x00, 0x00, 0x00, 0x00})},
            {0x110, ramp(0x10, 16)},
            {0x120, ramp(0xA0, 18)},
            {0x125, bytes({0x32, 0x01})},
            {0x132, ramp(0xC0, 16)},
            {0x150, bytes({0x5B, 0x60, 0x01, 0x71})},
            {0x158, bytes({0x71})},
            {0x160, bytes({0x00, 0x71})},
            {0x180, ramp(0x20, 70)},
        });
}

inline Bytes workedOutput() {
    return romtest::image(
        386, 0x00,
        {
            {0x000, templateImage(241)},
            {0x0BD, bytes({0xF1, 0x00, 0x03, 0x01, 0x07, 0x01, 0x0B, 0x01, 0x13, 0x01, 0x13, 0x01,
                           0x03, 0x01})},
            {0x0E5, bytes({0x3C, 0x01})},
            {0x0F1, bytes({0x35, 0x01, 0x00, 0x00, 0x39, 0x01, 0x00, 0x00, 0x00, 0x00})},
            {0x103, ramp(0x10, 16)},
            {0x113, ramp(0xA0, 18)},
            {0x118, bytes({0x25, 0x01})},
            {0x121, bytes({0x25, 0x01})},
            {0x125, ramp(0xC0, 16)},
            {0x135, bytes({0x5B, 0x3A, 0x01, 0x71})},
            {0x139, bytes({0x71})},
            {0x13A, bytes({0x00, 0x71})},
            {0x13C, ramp(0x20, 70)},
        });
}

} // namespace imgforgefixture
