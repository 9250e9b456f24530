#include "walker.h"

#include "failure.h"
#include "frame.h"
#include "locations.h"
#include "opcodes.h"

namespace imgforge {

ScriptEntry scriptEntries[kScriptEntryCount];
CallRecord callTable[kCallTableSize];
int callCount = 0;
bool nestedCallsMet = false;

namespace {

constexpr char kNestedCallMessage[] = "Nested 5b-s not implemented, there are errors in new ROM!\n";

// Once a read has failed, or any failure is pending, reads deliver nothing and a walk would
// never meet its end opcode: it has to stop there.
bool readByte(rom::ByteFile& in, unsigned char& byte) {
    rom::readBytes(in, &byte, 1);
    return !rom::ioErrorPending();
}

void recordCall(rom::ByteFile& in, int entry, std::int64_t p) {
    if (callCount == kCallTableSize) {
        rom::recordPathError(rom::kTooManyCalls, in.path, nullptr);
        rom::checkIoError(kTooManyCallsLocation);
    }
    CallRecord& record = callTable[callCount++];
    record = CallRecord{};
    record.callingEntry = entry;
    record.operandOffset = p + 1;
    unsigned char low = 0;
    unsigned char high = 0;
    rom::readBytes(in, &low, 1);
    rom::readBytes(in, &high, 1);
    record.target = low + 256 * high;
    record.targetEnd = record.target;
}

// Walks from `start` to the first end opcode read as an opcode and stores its offset in
// `end`. `entry` names the top-level script being walked, or is negative for a called script.
void walkScript(rom::ByteFile& in, std::int64_t start, int entry, std::int64_t& end) {
    rom::seekTo(in, start);
    std::int64_t p = start;
    unsigned char opcode = 0;
    while (readByte(in, opcode)) {
        if (opcode == kEndOpcode) {
            end = p;
            return;
        }
        if (opcode != kCallOpcode) {
            p = stepInstruction(in, opcode, p);
            continue;
        }
        if (entry >= 0) {
            recordCall(in, entry, p);
        } else {
            // A nested call is not followed: the copy keeps its operand as it is.
            rom::seekTo(in, p + 3);
            rom::writeMessage(kNestedCallMessage);
            nestedCallsMet = true;
        }
        p += 3;
    }
}

} // namespace

std::int64_t stepInstruction(rom::ByteFile& in, unsigned char opcode, std::int64_t p) {
    const OpcodeLength& rule = opcodeLength(opcode);
    std::int64_t here = p + 1;
    unsigned char count = 0;
    if (rule.countAt != 0) {
        rom::seekTo(in, p + rule.countAt);
        rom::readBytes(in, &count, 1);
        here = p + rule.countAt + 1;
    }
    std::int64_t next = p + instructionLength(opcode, count);
    // Operand bytes are skipped unread, whatever they hold.
    if (next != here) {
        rom::seekTo(in, next);
    }
    return next;
}

void walkTopLevelScripts(rom::ByteFile& in) {
    callCount = 0;
    for (int i = 0; i < kScriptEntryCount && !rom::ioErrorPending(); ++i) {
        ScriptEntry& entry = scriptEntries[i];
        entry.endOffset = entry.startOffset;
        if (entry.startOffset != 0) {
            walkScript(in, entry.startOffset, i, entry.endOffset);
        }
    }
}

void walkCalledScripts(rom::ByteFile& in) {
    nestedCallsMet = false;
    for (int k = 0; k < callCount && !rom::ioErrorPending(); ++k) {
        walkScript(in, callTable[k].target, -1, callTable[k].targetEnd);
    }
}

} // namespace imgforge
