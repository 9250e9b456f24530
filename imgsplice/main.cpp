// Imgsplice: replaces a byte range of an image's FCode program by the whole content of another
// file, rewrites the FCode length and the image length in 512-byte blocks, and pads the new
// image with zero bytes up to that length. The FCode checksum is left as it was.
#include <climits>
#include <cstdint>

#include "bytefile.h"
#include "failure.h"
#include "frame.h"
#include "hexmark.h"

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
    kMarksCheck = 0x1a,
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
    kMarkinText = 0x28,
    kMarkoutText = 0x29,
    kOutFileNotAtStart = 0x2a,
};

// The image length of a PCI data structure at offset 32, little-endian, in 512-byte blocks.
constexpr std::int64_t kImageLengthOffset = 48;
// The FCode program starts at 64; its header ends with the length at 68..71, whose low three
// bytes are rewritten. The program body follows at 72.
constexpr std::int32_t kFcodeStart = 64;
constexpr std::int32_t kHeaderCopyLength = 69;
constexpr std::int64_t kFcodeBodyOffset = 72;
constexpr std::int64_t kBlockSize = 512;
// The new length is written to offsets 69..71 only.
constexpr std::int64_t kMostFcodeLength = 0xFFFFFF;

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

// A mark is 1 to 8 hexadecimal digits and nothing else; anything other would be read as some
// offset all the same and splice elsewhere.
void checkMark(const char* name, const char* text, unsigned location) {
    if (!imgsplice::isHexadecimalMark(text)) {
        rom::recordQuotedError(rom::kNotHexadecimal, name, text, nullptr);
        rom::checkIoError(location);
    }
}

void splice(char** argv) {
    checkMark("markin", argv[4], kMarkinText);
    checkMark("markout", argv[5], kMarkoutText);

    rom::openExisting(myInFile, argv[1]);
    rom::checkIoError(kOpenInFile);
    // The size itself is not needed: an infile whose size cannot be taken ends the run here,
    // before outfile exists.
    rom::fileSize(myInFile);
    rom::checkIoError(kSizeInFile);
    rom::openExisting(myInsertFile, argv[2]);
    rom::checkIoError(kOpenInsertFile);
    const std::int64_t insertSize = rom::fileSize(myInsertFile);
    rom::checkIoError(kSizeInsertFile);
    // Past 2 GiB the size would wrap and a part of the file be spliced as if it were all;
    // no FCode length field holds that much anyway.
    if (insertSize > INT32_MAX) {
        rom::recordPathError(rom::kLengthField, myInsertFile.path, nullptr);
        rom::checkIoError(kInsertTooLarge);
    }

    // Truncating outfile must never destroy an input the run still has to read.
    const rom::ByteFile* const inputs[] = {&myInFile, &myInsertFile};
    rom::refuseInputAsOutput(argv[3], inputs, 2);
    rom::checkIoError(kOutputIsInput);
    rom::createOrTruncate(myOutFile, argv[3], rom::PipeUse::Seeked);
    rom::checkIoError(kCreateOutFile);
    rom::requireOutputAtStart(myOutFile);
    rom::checkIoError(kOutFileNotAtStart);

    const std::int64_t markin = imgsplice::hexToInteger(argv[4]);
    const std::int64_t markout = imgsplice::hexToInteger(argv[5]);

    copyBytes(myInFile, kHeaderCopyLength, kHeaderRead, kHeaderWrite);

    // The low 24 bits of the big-endian FCode length; byte 68 was copied unchanged.
    std::int64_t fcodeLength = 0;
    for (int i = 0; i < 3; ++i) {
        readByte(myInFile, kLengthRead);
        fcodeLength = fcodeLength * 256 + myByte;
    }
    // Exact, in 64 bits: a length that wrapped would pass for one that fits.
    const std::int64_t newFcodeLength = fcodeLength - (markout - markin) + insertSize;
    for (int shift = 16; shift >= 0; shift -= 8) {
        myByte = static_cast<unsigned char>(newFcodeLength >> shift);
        writeByte(kLengthWrite);
    }

    // Only a range of the program (an empty one, at its end included) keeps the new header
    // true to the bytes that follow it; and the new length must fit the field it is written to.
    if (markin < kFcodeBodyOffset || markin > markout || markout > kFcodeStart + fcodeLength) {
        rom::recordPathError(rom::kMarksOutside, myInFile.path, nullptr);
    } else if (newFcodeLength > kMostFcodeLength) {
        rom::recordPathError(rom::kLengthField, myInFile.path, nullptr);
    }
    rom::checkIoError(kMarksCheck);

    // Blocks that hold the header and the new program: 1 to 32,769, so 16 bits hold them.
    const std::int64_t blockCount = (newFcodeLength + kFcodeStart - 1) / kBlockSize + 1;
    rom::seekTo(myOutFile, kImageLengthOffset);
    rom::checkIoError(kSeekBlockCount);
    myByte = static_cast<unsigned char>(blockCount & 0xFF);
    writeByte(kBlockCountWrite);
    myByte = static_cast<unsigned char>(blockCount >> 8);
    writeByte(kBlockCountWrite);
    rom::seekTo(myOutFile, kFcodeBodyOffset);
    rom::checkIoError(kSeekBody);

    // infile is never repositioned: each step goes on where the one before it stopped.
    copyBytes(myInFile, markin - kFcodeBodyOffset, kBodyRead, kBodyWrite);
    for (std::int64_t i = markin; i < markout; ++i) {
        readByte(myInFile, kCutRead);
    }
    copyBytes(myInsertFile, insertSize, kInsertRead, kInsertWrite);
    // The rest of the program, up to its last byte at fcodeLength + 63.
    copyBytes(myInFile, fcodeLength + kFcodeStart - markout, kTailRead, kTailWrite);

    // Zero bytes up to the declared block count, which the bytes written now fill exactly.
    myByte = 0;
    for (std::int64_t i = kFcodeStart + newFcodeLength; i < blockCount * kBlockSize; ++i) {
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
    rom::requireArgumentCount(argc, 5,
                              "usage Imgsplice infile insertfile outfile markin markout\n");
    splice(argv);
    return rom::finishProgram();
}
