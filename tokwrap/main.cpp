// Tokwrap infile outfile: wraps the bytes of any file into FCode tokens that, when evaluated,
// rebuild them as one property value: strings of at most 252 bytes with b("), each turned into
// a prop-encoded-array with encode-bytes and joined with encode+.
#include <cstdint>

#include "bytefile.h"
#include "failure.h"
#include "frame.h"

namespace {

rom::ByteFile myOutFile("myOutFile");
rom::ByteFile myInFile("myInFile");

// A full string carries 252 bytes (count byte 0xFC).
constexpr std::int64_t chunkSize = 252;

// FCode tokens as they are written: b(") is one byte, the others two, high byte first.
constexpr unsigned char kStringToken = 0x12;
constexpr unsigned char kEncodeBytes[2] = {0x01, 0x15};
constexpr unsigned char kEncodePlus[2] = {0x01, 0x12};

// Where each fatal check sits, as named in the fatal error line.
constexpr unsigned kOpenInput = 0x10;
constexpr unsigned kInputSize = 0x11;
constexpr unsigned kOutputIsInput = 0x12;
constexpr unsigned kCreateOutput = 0x13;
constexpr unsigned kChunkOpening = 0x14;
constexpr unsigned kChunkRead = 0x15;
constexpr unsigned kChunkBytes = 0x16;
constexpr unsigned kChunkEncodeBytes = 0x17;
constexpr unsigned kChunkEncodePlus = 0x18;
constexpr unsigned kTailOpening = 0x19;
constexpr unsigned kTailRead = 0x1a;
constexpr unsigned kTailBytes = 0x1b;
constexpr unsigned kTailEncodeBytes = 0x1c;
constexpr unsigned kTailEncodePlus = 0x1d;
constexpr unsigned kCompletion = 0x1e;

// Sizes and counts are 64-bit so that inputs of 2 GiB and more are wrapped like any other.
std::int64_t inputSize = 0;
std::int64_t fullChunkCount = 0;
std::int64_t tailLength = 0;
std::int64_t chunksEmitted = 0;
unsigned char chunkBuffer[chunkSize];
unsigned char transferByte = 0;

// A two-byte token (or a string's opening) leaves through the first two places of
// chunkBuffer, in one write.
void writePair(unsigned char first, unsigned char second, unsigned location) {
    chunkBuffer[0] = first;
    chunkBuffer[1] = second;
    rom::writeBytes(myOutFile, chunkBuffer, 2);
    rom::checkIoError(location);
}

} // namespace

int main(int argc, char** argv) {
    rom::startProgram(argc, argv);
    rom::requireArgumentCount(argc, 2, "usage Tokwrap infile outfile\n");
    rom::openExisting(myInFile, argv[1]);
    rom::checkIoError(kOpenInput);
    inputSize = rom::fileSize(myInFile);
    rom::checkIoError(kInputSize);
    fullChunkCount = inputSize / chunkSize;
    tailLength = inputSize % chunkSize;

    const rom::ByteFile* const inputs[] = {&myInFile};
    rom::refuseInputAsOutput(argv[2], inputs, 1);
    rom::checkIoError(kOutputIsInput);
    rom::createOrTruncate(myOutFile, argv[2]);
    rom::checkIoError(kCreateOutput);

    chunksEmitted = 0;
    for (std::int64_t chunk = 1; chunk <= fullChunkCount; ++chunk) {
        writePair(kStringToken, static_cast<unsigned char>(chunkSize), kChunkOpening);
        for (std::int64_t byte = 0; byte < chunkSize; ++byte) {
            rom::readBytes(myInFile, &transferByte, 1);
            rom::checkIoError(kChunkRead);
            chunkBuffer[byte] = transferByte;
        }
        rom::writeBytes(myOutFile, chunkBuffer, chunkSize);
        rom::checkIoError(kChunkBytes);
        writePair(kEncodeBytes[0], kEncodeBytes[1], kChunkEncodeBytes);
        // The first chunk's array is the base the later ones are joined onto.
        if (chunksEmitted != 0) {
            writePair(kEncodePlus[0], kEncodePlus[1], kChunkEncodePlus);
        }
        ++chunksEmitted;
    }

    // The tail is written even when empty, so the fragment always ends in encode+.
    writePair(kStringToken, static_cast<unsigned char>(tailLength), kTailOpening);
    for (std::int64_t byte = 0; byte < tailLength; ++byte) {
        rom::readBytes(myInFile, &transferByte, 1);
        rom::checkIoError(kTailRead);
        chunkBuffer[byte] = transferByte;
    }
    rom::writeBytes(myOutFile, chunkBuffer, static_cast<std::size_t>(tailLength));
    rom::checkIoError(kTailBytes);
    writePair(kEncodeBytes[0], kEncodeBytes[1], kTailEncodeBytes);
    writePair(kEncodePlus[0], kEncodePlus[1], kTailEncodePlus);

    // A failing close stays pending: the completion line is then not written and the
    // check below reports it.
    rom::close(myInFile);
    rom::close(myOutFile);
    rom::writeMessage("Tokenizing done!\n");
    rom::checkIoError(kCompletion);
    return rom::finishProgram();
}
