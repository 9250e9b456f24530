// The script walker: finds where each script of the input image ends and which scripts the
// top-level scripts call. It only reads the input image, one byte per read.
#pragma once

#include <cstdint>

#include "bytefile.h"

namespace imgforge {

inline constexpr int kScriptEntryCount = 5;
inline constexpr int kCallTableSize = 252;

// Offsets in infile are exact 64-bit values: a script may run on past 2 GiB or 4 GiB, and a
// wrapped offset would copy other bytes. Positions in the new image are 32-bit, as they are
// kept below 65,536.
struct ScriptEntry {
    std::int64_t startOffset; // 0: an empty entry, without a script
    std::int64_t endOffset;   // input offset of its end opcode
    std::int32_t copyPosition;
};

struct CallRecord {
    int callingEntry; // index into scriptEntries
    std::int64_t operandOffset;
    std::int64_t target; // input offset of the called script
    std::int64_t targetEnd;
    std::int32_t copyPosition;
    std::int64_t operandPosition;
};

extern ScriptEntry scriptEntries[kScriptEntryCount];
extern CallRecord callTable[kCallTableSize];
extern int callCount;
// Set when a called script holds a call: its copy keeps an operand that points into infile's
// layout, so the new image is known to be wrong.
extern bool nestedCallsMet;

// Steps over the instruction whose opcode was just read at offset p (the position being p + 1)
// and leaves the position at its end, which it returns; only a count byte is read.
std::int64_t stepInstruction(rom::ByteFile& in, unsigned char opcode, std::int64_t p);

// Sets the end offset of every entry that is not empty and makes a call record for each call
// opcode met, in the order met. A 253rd call ends the run in the fatal report.
void walkTopLevelScripts(rom::ByteFile& in);

// Sets the target end of every call record; a nested call is stepped over, with a warning,
// and sets nestedCallsMet.
void walkCalledScripts(rom::ByteFile& in);

} // namespace imgforge
