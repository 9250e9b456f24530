// The marks' hexadecimal reading, quirks included: they decide which bytes a splice replaces.
#include <cstdint>
#include <gtest/gtest.h>

#include "hexmark.h"

namespace {

struct MarkCase {
    const char* text;
    std::int32_t value;
};

const MarkCase kMarkCases[] = {
    {"", 0},
    {"FF", 255},
    {"ff", 255},
    {"Ff", 255},
    {"100", 256},
    {"200", 512},
    {"G", 16}, // letters past F are digits too
    {"Z", 35},
    {"z", 35},
    {"0x100", 135424}, // the small x counts 33 x 16^3
    {"$100", -3840},   // any other byte counts -1
    {"-1", -15},
    {" 10", -240},
    {"10 ", 255},
    {"\xff", -1},
    {"1\x80", 15},
    {"FFFFFFFF", -1},
    {"80000000", INT32_MIN},
    {"7FFFFFFF", INT32_MAX},
    {"123456789", 591751049}, // only the last eight bytes have weight
    {"100000000", 0},
};

TEST(HexToInteger, ReadsEveryTextByTheDigitTableModulo2To32) {
    for (const MarkCase& mark : kMarkCases) {
        EXPECT_EQ(imgsplice::hexToInteger(mark.text), mark.value) << '"' << mark.text << '"';
    }
}

TEST(IsHexadecimalMark, AcceptsOneToEightHexadecimalDigitsAlone) {
    for (const char* text :
         {"0", "48", "fF", "100", "00000000", "7FFFFFFF", "80000000", "abcdef01", "ABCDEF"}) {
        EXPECT_TRUE(imgsplice::isHexadecimalMark(text)) << '"' << text << '"';
    }
    for (const char* text : {"", "1O0", "0x100", "x100", "+1", "-1", " 10", "10 ", "1 0", "G", "z",
                             "$100", "100000000", "\xff", "1\x80", "10\n"}) {
        EXPECT_FALSE(imgsplice::isHexadecimalMark(text)) << '"' << text << '"';
    }
}

} // namespace
