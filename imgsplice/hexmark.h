// The marks of the command line: hexadecimal text read as a signed 32-bit offset.
#pragma once

#include <cstdint>

namespace imgsplice {

// Reads `text` as hexadecimal digits and keeps the value modulo 2^32, as a signed 32-bit
// number. Every text has a value: there is no prefix, no sign and no test of the bytes.
// Letters up to Z count 10 to 35 in either case, and every other byte counts -1, so a mistyped
// mark would yield another offset: the run gives it only texts that isHexadecimalMark accepts.
// Only the last eight bytes can change the result.
std::int32_t hexToInteger(const char* text);

// True when `text` is 1 to 8 hexadecimal digits (0-9, A-F, a-f) and nothing else: the only
// marks the run accepts, so that a mistyped one fails instead of splicing elsewhere.
bool isHexadecimalMark(const char* text);

} // namespace imgsplice
