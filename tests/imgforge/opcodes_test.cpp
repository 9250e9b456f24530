// The instruction lengths of every byte value, against a table written out row by row.
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "opcodes.h"

namespace {

// One row of the table: opcodes that share a rule, the offset of their count byte, and the rule
// turning that count byte into the whole instruction length.
struct ExpectedRow {
    std::vector<int> opcodes;
    int countAt; // 0 for a fixed length
    // Gets the count byte's value, 0 to 255; fixed rows ignore it.
    std::function<int(int)> length;
};

std::function<int(int)> fixed(int length) {
    return [length](int) { return length; };
}

const std::vector<ExpectedRow>& expectedRows() {
    // Built once on the first call, so the pointers that rowOf returns stay valid for the whole
    // run.
    static const std::vector<ExpectedRow> rows = {
        {{0x36, 0x38, 0x5D, 0x63, 0x66, 0x67, 0x68, 0x6C, 0x72}, 0, fixed(1)},
        {{0x71}, 0, fixed(1)},
        {{0x33, 0x39, 0x6A, 0x6B, 0x6F, 0x75, 0x76}, 0, fixed(2)},
        {{0x53, 0x55, 0x56, 0x57, 0x5C, 0x74}, 0, fixed(3)},
        {{0x5B}, 0, fixed(3)},
        {{0x52, 0x61}, 0, fixed(4)},
        {{0x69}, 0, fixed(5)},
        {{0x5E, 0x62, 0x78}, 0, fixed(6)},
        {{0x4D, 0x5A, 0x79}, 0, fixed(7)},
        {{0x4B, 0x7A}, 0, fixed(9)},
        {{0x37}, 0, fixed(11)},
        {{0x65, 0x6E}, 0, fixed(13)},
        {{0x5F}, 0, fixed(23)},
        {{0x59}, 0, fixed(27)},
        {{0x4F}, 1, [](int c) { return 2 + c; }},
        {{0x50, 0x54}, 1, [](int c) { return 2 + 2 * (c & 0x7F); }},
        {{0x51}, 4, [](int c) { return 5 + c; }},
        {{0x58}, 4, [](int c) { return 5 + 4 * (c & 0x3F); }},
        {{0x32, 0x4A}, 6, [](int c) { return 11 + 4 * (c & 0x3F); }},
        {{0x34}, 7, [](int c) { return 12 + 2 * (c & 0x7F); }},
    };
    return rows;
}

// The row of an opcode, or null for the one-byte instructions without a row of their own.
const ExpectedRow* rowOf(int opcode) {
    // Linear search where the first matching row wins.
    for (const ExpectedRow& row : expectedRows()) {
        for (int listed : row.opcodes) {
            if (listed == opcode) {
                return &row;
            }
        }
    }
    return nullptr;
}

TEST(OpcodeLengths, EveryByteValueHasTheLengthOfItsRow) {
    // The rows above: 48 values of 0x32..0x7A have one; all others are one byte long.
    int withRow = 0;
    for (int opcode = 0; opcode < 256; ++opcode) {
        if (rowOf(opcode) != nullptr) {
            ASSERT_TRUE(opcode >= 0x32 && opcode <= 0x7A) << "opcode " << opcode;
            ++withRow;
        }
    }
    // The rows list 48 opcodes in all, so 48 distinct matches also proves no opcode sits in two
    // rows.
    ASSERT_EQ(withRow, 48);

    // Counts straddle the 0x3F and 0x7F masks, so a missing or wrong mask shows: for 0x58 and
    // count 0x40, 0x40 & 0x3F = 0 gives 5 + 0 = 5, and 0xC1 & 0x3F = 1 gives 9.
    const int counts[] = {0x00, 0x01, 0x03, 0x3F, 0x40, 0x41, 0x7F, 0x80, 0xC1, 0xFE, 0xFF};
    for (int opcode = 0; opcode < 256; ++opcode) {
        const ExpectedRow* row = rowOf(opcode);
        // An opcode without a row must report countAt 0 and length 1 for every count.
        int countAt = row ? row->countAt : 0;
        EXPECT_EQ(imgforge::opcodeLength(static_cast<unsigned char>(opcode)).countAt, countAt)
            << "opcode " << opcode;
        for (int count : counts) {
            int expected = row ? row->length(count) : 1;
            EXPECT_EQ(imgforge::instructionLength(static_cast<unsigned char>(opcode),
                                                  static_cast<unsigned char>(count)),
                      expected)
                << "opcode " << opcode << " count " << count;
        }
    }
}

} // namespace
