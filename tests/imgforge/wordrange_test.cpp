// Which positions of the new image a stored word can reach.
#include <cstdint>
#include <gtest/gtest.h>

#include "wordrange.h"

namespace {

TEST(WordRange, OnlyPositionsBelow65536BeginABlock) {
    struct Case {
        std::int64_t position;
        bool within;
    };
    const Case cases[] = {
        {0, true},
        {0xFFFF, true},
        {0x10000, false},
        {0x7FFFFFFF, false},
        {0xFFFFFFFF, false},
        // Their low 32 bits lie in the word's range: the whole position must refuse them.
        {0x100000000, false},
        {0x100000000 + 0x1234, false},
        {0x300000000 + 0xFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(imgforge::beginsWithinWordRange(c.position), c.within);
    }
}

} // namespace
