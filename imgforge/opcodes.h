// Lengths of the script instructions, for every byte value. The walker does not interpret
// instructions: it only needs to know where each one ends.
#pragma once

namespace imgforge {

inline constexpr unsigned char kEndOpcode = 0x71;  // the last byte of a script
inline constexpr unsigned char kCallOpcode = 0x5B; // followed by its target as a word

// The length of one opcode's instructions: a fixed length, or base + scale * (c AND mask) where
// c is the count byte `countAt` bytes after the opcode byte.
struct OpcodeLength {
    unsigned char base;    // the whole length when countAt is 0
    unsigned char countAt; // 0: fixed length; else the offset of the count byte
    unsigned char mask;
    unsigned char scale;
};

const OpcodeLength& opcodeLength(unsigned char opcode);

// The length in bytes, opcode byte included, of an instruction with this opcode and count
// byte; `count` is ignored for fixed lengths.
int instructionLength(unsigned char opcode, unsigned char count);

} // namespace imgforge
