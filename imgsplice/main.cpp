// Imgsplice: replaces a byte range of an image's FCode program by the whole content of another
// file, rewrites the FCode length and the image length in 512-byte blocks, and pads the new
// image with zero bytes up to that length. The FCode checksum is left as it was.
#include <climits>
#include <cstdint>

#include "bytefile.h"
#include "failure.h"
#include "frame.h"
#include "hexmark.h"
#include "wrap32.h"

namespace {
rom::ByteFile myInsertFile("myInsertFile");
rom::ByteFile myOutFile("myOutFile");
rom::ByteFile myInFile("myInFile");

// Every transfer moves one byte through here.
unsigned char myByte = 0;

// The place of each fatal check, as the fatal error line names it.
enum Location : unsigned {
    kOpenInFile = 0x10,
    kSizeInFile = 0x11,
    kOpenInsertFile = 0x12,
    kSizeInsertFile = 0x13,
    kOutputIsInput = 0x14,
    kCreateOutFile = 0x15,
    kHeaderRead = 0x16,
    kHeaderWrite = 0x17,
    kLengthRead = 0x18,
    kLengthWrite = 0x19,
    kBlockCountCheck = 0x1a,
    kSeekBlockCount = 0x1b,
    kBlockCountWrite = 0x1c,
    kSeekBody = 0x1d,
    kBodyRead = 0x1e,
    kBodyWrite = 0x1f,
    kCutRead = 0x20,
    kInsertRead = 0x21,
    kInsertWrite = 0x22,
    kTailRead = 0x23,
    kTailWrite = 0x24,
    kPaddingWrite = 0x25,
    kCompletion = 0x26,
    kInsertTooLarge = 0x27,
};

// The image length of a PCI data structure at offset 32, little-endian, in 512-byte blocks.
constexpr std::int64_t kImageLengthOffset = 48;
// The FCode program starts at 64; its header ends with the length at 68..71, whose low three
// bytes are rewritten. The program body follows at 72.
constexpr std::int32_t kFcodeStart = 64;
constexpr std::int32_t kHeaderCopyLength = 69;
constexpr std::int64_t kFcodeBodyOffset = 72;
constexpr std::int32_t kBlockSize = 512;
constexpr std::int32_t kMostBlocks = 65535;

using rom::low32;
using rom::wrapAdd;
using rom::wrapSubtract;

void readByte(rom::ByteFile& file, unsigned location) {
    rom::readBytes(file, &myByte, 1);
    rom::checkIoError(location);
}

void writeByte(unsigned location) {
    rom::writeBytes(myOutFile, &myByte, 1);
    rom::checkIoError(location);
}

// Copies `count` bytes from where `from` stands to outfile; nothing when count <= 0.
void copyBytes(rom::ByteFile& from, std::int64_t count, unsigned readLocation,
               unsigned writeLocation) {
    for (std::int64_t i = 0; i < count; ++i) {
        readByte(from, readLocation);
        writeByte(writeLocation);
    }
}

void splice(char** argv) {
    rom::openExisting(myInFile, argv[1]);
    rom::checkIoError(kOpenInFile);
    // The size itself is not needed: an infile whose size cannot be taken ends the run here,
    // before outfile exists.
    rom::fileSize(myInFile);
    rom::checkIoError(kSizeInFile);
    rom::openExisting(myInsertFile, argv[2]);
    rom::checkIoError(kOpenInsertFile);
    const std::int64_t insertFileSize = rom::fileSize(myInsertFile);
    rom::checkIoError(kSizeInsertFile);
    // Past 2 GiB the size would wrap and a part of the file be spliced as if it were all;
    // no image that large has a block count anyway.
    if (insertFileSize > INT32_MAX) {
        rom::recordPathError(rom::kBlockCountRange, myInsertFile.path, nullptr);
        rom::checkIoError(kInsertTooLarge);
    }
    const std::int32_t insertSize = low32(insertFileSize);

    // Truncating outfile must never destroy an input the run still has to read.
    const rom::ByteFile* const inputs[] = {&myInFile, &myInsertFile};
    rom::refuseInputAsOutput(argv[3], inputs, 2);
    rom::checkIoError(kOutputIsInput);
    rom::createOrTruncate(myOutFile, argv[3]);
    rom::checkIoError(kCreateOutFile);

    const std::int32_t markin = imgsplice::hexToInteger(argv[4]);
    const std::int32_t markout = imgsplice::hexToInteger(argv[5]);
    const std::int32_t delta = wrapSubtract(wrapSubtract(markout, markin), insertSize);

    copyBytes(myInFile, kHeaderCopyLength, kHeaderRead, kHeaderWrite);

    // The low 24 bits of the big-endian FCode length; byte 68 was copied unchanged.
    std::int32_t fcodeLength = 0;
    for (int i = 0; i < 3; ++i) {
        readByte(myInFile, kLengthRead);
        fcodeLength = fcodeLength * 256 + myByte;
    }
    const std::int32_t newFcodeLength = wrapSubtract(fcodeLength, delta);
    const std::uint32_t newLengthBits = static_cast<std::uint32_t>(newFcodeLength);
    for (int shift = 16; shift >= 0; shift -= 8) {
        myByte = static_cast<unsigned char>(newLengthBits >> shift);
        writeByte(kLengthWrite);
    }

    // Blocks that hold the header and the new program; the division truncates toward zero.
    const std::int32_t blockCount = wrapAdd(newFcodeLength, kFcodeStart - 1) / kBlockSize + 1;
    if (blockCount < 1 || blockCount > kMostBlocks) {
        rom::recordPathError(rom::kBlockCountRange, myInFile.path, nullptr);
        rom::checkIoError(kBlockCountCheck);
    }
    rom::seekTo(myOutFile, kImageLengthOffset);
    rom::checkIoError(kSeekBlockCount);
    myByte = static_cast<unsigned char>(blockCount & 0xFF);
    writeByte(kBlockCountWrite);
    myByte = static_cast<unsigned char>(blockCount >> 8);
    writeByte(kBlockCountWrite);
    rom::seekTo(myOutFile, kFcodeBodyOffset);
    rom::checkIoError(kSeekBody);

    // infile is never repositioned: each step goes on where the one before it stopped. The
    // counts are exact differences of the marks, so a step runs only when its range is not
    // empty, however far apart the marks lie.
    copyBytes(myInFile, std::int64_t{markin} - kFcodeBodyOffset, kBodyRead, kBodyWrite);
    const std::int64_t cutLength = std::int64_t{markout} - markin;
    for (std::int64_t i = 0; i < cutLength; ++i) {
        readByte(myInFile, kCutRead);
    }
    copyBytes(myInsertFile, insertSize, kInsertRead, kInsertWrite);
    // The rest of the program, up to its last byte at fcodeLength + 63.
    copyBytes(myInFile, std::int64_t{fcodeLength} + kFcodeStart - markout, kTailRead, kTailWrite);

    // Up to the declared block count, counted from the declared length, not from what was
    // really written (marks outside the program make the two differ).
    const std::int32_t padding =
        wrapSubtract(blockCount * kBlockSize, wrapAdd(kFcodeStart, newFcodeLength));
    myByte = 0;
    for (std::int32_t i = 0; i < padding; ++i) {
        writeByte(kPaddingWrite);
    }

    // A failing close stays pending: the completion line is then lost and its check reports it.
    rom::close(myInFile);
    rom::close(myInsertFile);
    rom::close(myOutFile);
    rom::writeMessage("Processing done!\n");
    rom::checkIoError(kCompletion);
}

} // namespace

int main(int argc, char** argv) {
    rom::startProgram(argc, argv);
    if (rom::argumentCountIs(argc, 5,
                             "usage Imgsplice infile insertfile outfile markin markout\n")) {
        splice(argv);
    }
    return rom::finishProgram();
}
