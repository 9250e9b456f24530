// Imgforge: builds a new image from the first 241 bytes of a template image and the tables and
// scripts of an input image, and writes the new positions of what it moved into it.
#include <cstdint>

#include "bytefile.h"
#include "failure.h"
#include "frame.h"
#include "locations.h"
#include "walker.h"
#include "wordrange.h"
#include "wrap32.h"

namespace {
rom::ByteFile myROMFile("myROMFile");
rom::ByteFile myOutFile("myOutFile");
rom::ByteFile myInFile("myInFile");
} // namespace

namespace imgforge {
namespace {

using rom::low32;
using rom::wrapAdd;

constexpr char kUsageLine[] = "usage Imgforge infile ROMfile outfile\n";
constexpr char kCompletionLine[] = "Processing done!\n";

constexpr int kTemplateLength = 241;
constexpr int kTableAreaLength = 18;                  // the new script table and 8 zero bytes
constexpr std::int32_t kPointerGroupOffset = 0x4A;    // from the table signature
constexpr std::int32_t kTrailingAddressOffset = 0x72; // from the table signature
constexpr std::int32_t kSharedAddressInRecord = 5;    // bytes 5 and 6 of a record
constexpr std::int32_t kRecordLength = 9;
constexpr std::int32_t kSharedBlockLength = 16;
constexpr std::int32_t kTrailingBlockLength = 70;
constexpr std::int32_t kTemplatePatchPosition = 0xBD;
constexpr std::int32_t kTrailingPositionSlot = 0xE5;

// Every read and every write moves one byte through here.
unsigned char transferByte = 0;

void readByte(rom::ByteFile& file) {
    rom::readBytes(file, &transferByte, 1);
}

void writeByte() {
    rom::writeBytes(myOutFile, &transferByte, 1);
}

std::int32_t readWord(rom::ByteFile& file) {
    readByte(file);
    std::int32_t low = transferByte;
    readByte(file);
    return low + 256 * transferByte;
}

void writeWord(std::int32_t value) {
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    transferByte = static_cast<unsigned char>(bits & 0xFF);
    writeByte();
    transferByte = static_cast<unsigned char>((bits >> 8) & 0xFF);
    writeByte();
}

std::int64_t inPosition() {
    return rom::position(myInFile);
}
std::int32_t outPosition() {
    return low32(rom::position(myOutFile));
}

// Copies infile offsets `from` through `to` to the end of the new image.
void copyInput(std::int64_t from, std::int64_t to) {
    rom::seekTo(myInFile, from);
    for (std::int64_t offset = from; offset <= to && !rom::ioErrorPending(); ++offset) {
        readByte(myInFile);
        writeByte();
    }
}

// The position of the block about to be written at the end of the new image. Its position is
// stored as a word, so it must begin below 65,536: a wrapped word would point elsewhere.
std::int32_t beginBlock(unsigned location) {
    std::int64_t at = rom::position(myOutFile);
    if (!beginsWithinWordRange(at) && !rom::ioErrorPending()) {
        rom::recordPathError(rom::kBeyondWordRange, myOutFile.path, nullptr);
        rom::checkIoError(location);
    }
    return low32(at);
}

// The offset of the first 0x7F 0x4E 0x56 in infile, overlapping candidates included, exact
// wherever it lies. Stops (returning 0) once a read has failed: past the end of infile every
// read would fail.
std::int64_t findTableSignature() {
    while (!rom::ioErrorPending()) {
        readByte(myInFile);
        if (rom::ioErrorPending() || transferByte != 0x7F) {
            continue;
        }
        readByte(myInFile);
        if (rom::ioErrorPending()) {
            break;
        }
        if (transferByte != 0x4E) {
            rom::seekTo(myInFile, inPosition() - 1); // may be a 0x7F itself
            continue;
        }
        readByte(myInFile);
        if (rom::ioErrorPending()) {
            break;
        }
        if (transferByte == 0x56) {
            return inPosition() - 3;
        }
        rom::seekTo(myInFile, inPosition() - 2);
    }
    return 0;
}

void forgeImage(const char* infile, const char* romfile, const char* outfile) {
    rom::openExisting(myInFile, infile);
    rom::checkIoError(kOpenInFileLocation);
    rom::openExisting(myROMFile, romfile);
    rom::checkIoError(kOpenROMFileLocation);
    const rom::ByteFile* const inputs[] = {&myInFile, &myROMFile};
    rom::refuseInputAsOutput(outfile, inputs, 2);
    rom::checkIoError(kOutFileIsInputLocation);
    // From here on a failure stays pending, silencing every later operation, and is reported
    // at the completion line's place; only a call table or a new image that overflows (490,
    // 491) is reported at once, before the run would store a wrong value.
    rom::createOrTruncate(myOutFile, outfile, rom::PipeUse::Seeked);
    rom::requireOutputAtStart(myOutFile);

    rom::seekTo(myOutFile, 0);
    rom::seekTo(myROMFile, 0);
    for (int i = 0; i < kTemplateLength; ++i) {
        readByte(myROMFile);
        writeByte();
    }

    std::int64_t signature = findTableSignature();
    rom::seekTo(myInFile, signature + kPointerGroupOffset);
    std::int32_t scriptTableAddress = readWord(myInFile);
    std::int32_t tableB = readWord(myInFile);
    std::int32_t tableC = readWord(myInFile);
    std::int32_t tableD = readWord(myInFile);
    std::int32_t recordTable = readWord(myInFile);

    std::int32_t tableAreaPosition = beginBlock(kTableAreaRangeLocation);
    transferByte = 0;
    for (int i = 0; i < kTableAreaLength; ++i) {
        writeByte();
    }
    std::int32_t tableBPosition = beginBlock(kTableBRangeLocation);
    copyInput(tableB, tableC - 1);
    std::int32_t tableCPosition = beginBlock(kTableCRangeLocation);
    copyInput(tableC, tableD - 1);
    std::int32_t tableDPosition = beginBlock(kTableDRangeLocation);
    copyInput(tableD, recordTable - 1);

    rom::seekTo(myInFile, recordTable + kSharedAddressInRecord);
    std::int32_t sharedBlock = readWord(myInFile);
    std::int32_t recordTablePosition = beginBlock(kRecordTableRangeLocation);
    copyInput(recordTable, sharedBlock - 1);
    std::int32_t sharedBlockPosition = beginBlock(kSharedBlockRangeLocation);
    copyInput(sharedBlock, sharedBlock + kSharedBlockLength - 1);
    std::int32_t endOfTables = outPosition();

    // Every whole record points at the one shared block; a partial last record is left alone.
    std::int64_t wholeRecords =
        (static_cast<std::int64_t>(sharedBlockPosition) - recordTablePosition) / kRecordLength;
    rom::seekTo(myOutFile, wrapAdd(recordTablePosition, kSharedAddressInRecord));
    for (std::int64_t i = 0; i < wholeRecords; ++i) {
        std::int32_t record = outPosition();
        writeWord(sharedBlockPosition);
        rom::seekTo(myOutFile, wrapAdd(record, kRecordLength));
    }

    rom::seekTo(myOutFile, kTemplatePatchPosition);
    writeWord(tableAreaPosition);
    writeWord(tableBPosition);
    writeWord(tableCPosition);
    writeWord(tableDPosition);
    writeWord(recordTablePosition);
    writeWord(recordTablePosition);
    writeWord(tableBPosition);
    rom::seekTo(myOutFile, endOfTables);

    rom::seekTo(myInFile, scriptTableAddress);
    for (ScriptEntry& entry : scriptEntries) {
        entry = ScriptEntry{};
        entry.startOffset = readWord(myInFile);
    }
    walkTopLevelScripts(myInFile);
    walkCalledScripts(myInFile);

    for (ScriptEntry& entry : scriptEntries) {
        if (entry.startOffset != 0) {
            entry.copyPosition = beginBlock(kScriptCopyRangeLocation);
            copyInput(entry.startOffset, entry.endOffset);
        }
    }
    // One copy per call record, so that each call is pointed at a copy of its own.
    for (int k = 0; k < callCount; ++k) {
        callTable[k].copyPosition = beginBlock(kCalledCopyRangeLocation);
        copyInput(callTable[k].target, callTable[k].targetEnd);
    }
    std::int32_t trailingBlockPosition = beginBlock(kTrailingBlockRangeLocation);

    for (int k = 0; k < callCount; ++k) {
        CallRecord& record = callTable[k];
        const ScriptEntry& caller = scriptEntries[record.callingEntry];
        record.operandPosition = record.operandOffset - caller.startOffset + caller.copyPosition;
    }
    for (int k = 0; k < callCount; ++k) {
        rom::seekTo(myOutFile, callTable[k].operandPosition);
        writeWord(callTable[k].copyPosition);
    }

    rom::seekTo(myOutFile, tableAreaPosition);
    for (const ScriptEntry& entry : scriptEntries) {
        writeWord(entry.copyPosition);
    }

    rom::seekTo(myInFile, signature + kTrailingAddressOffset);
    std::int32_t trailingBlock = readWord(myInFile);
    rom::seekTo(myOutFile, trailingBlockPosition);
    copyInput(trailingBlock, trailingBlock + kTrailingBlockLength - 1);
    rom::seekTo(myOutFile, kTrailingPositionSlot);
    writeWord(trailingBlockPosition);
    if (!myOutFile.closesDescriptor) {
        // Standard output's offset is shared with the shell: left inside the image, the next
        // write into the same redirection would go over the image's bytes.
        rom::seekTo(myOutFile, trailingBlockPosition + kTrailingBlockLength);
    }

    rom::close(myInFile);
    rom::close(myROMFile);
    rom::close(myOutFile);
    // The warnings alone would let a known-broken image pass for a success.
    if (nestedCallsMet && !rom::ioErrorPending()) {
        rom::recordPathError(rom::kNestedCalls, myOutFile.path, nullptr);
        rom::checkIoError(kNestedCallsLocation);
    }
    rom::writeMessage(kCompletionLine);
    rom::checkIoError(kRunEndLocation);
}

} // namespace
} // namespace imgforge

int main(int argc, char** argv) {
    rom::startProgram(argc, argv);
    rom::requireArgumentCount(argc, 3, imgforge::kUsageLine);
    imgforge::forgeImage(argv[1], argv[2], argv[3]);
    return rom::finishProgram();
}
