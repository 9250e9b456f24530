#include "hexmark.h"

#include <cstddef>

namespace imgsplice {
namespace {

std::int32_t digitValue(unsigned char byte) {
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'A' && byte <= 'Z') {
        return byte - 'A' + 10;
    }
    if (byte >= 'a' && byte <= 'z') {
        return byte - 'a' + 10;
    }
    return -1;
}

} // namespace

std::int32_t hexToInteger(const char* text) {
    // Horner's rule in unsigned arithmetic gives the sum of digit x 16^k modulo 2^32 without
    // signed overflow; a digit value of -1 becomes 2^32 - 1, which subtracts.
    std::uint32_t value = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        value =
            value * 16u + static_cast<std::uint32_t>(digitValue(static_cast<unsigned char>(*at)));
    }
    return static_cast<std::int32_t>(value);
}

bool isHexadecimalMark(const char* text) {
    std::size_t count = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        const std::int32_t digit = digitValue(static_cast<unsigned char>(*at));
        if (digit < 0 || digit > 15 || ++count > 8) {
            return false;
        }
    }
    return count != 0;
}

} // namespace imgsplice
