// Tokwrap under failing system calls. Every operation is fatal, the write of a full chunk's
// opening 12 FC included, each at a place of its own.
//
// The fixture: 600 input bytes, two full chunks and a tail of 96. outfile's writes, with the
// output offsets they cover: 1 the first chunk's 12 FC (0-1), 2 its 252 bytes (2-253), 3 its
// 01 15 (254-255), 4 the second chunk's 12 FC (256-257), 5 its bytes (258-509), 6 its 01 15
// (510-511), 7 its 01 12 (512-513), 8 the tail's 12 60 (514-515), 9 its 96 bytes (516-611),
// 10 its 01 15 (612-613), 11 its 01 12 (614-615). infile is read in one refill; its first three
// lseeks are its fileSize.
#include <gtest/gtest.h>

#include "toolfault.h"

using romtest::bytes;
using romtest::Bytes;
using toolfault::kAbsent;
using toolfault::kComplete;
using toolfault::kUntouched;
using toolfault::Row;
using toolfault::Tool;

namespace {

const std::string kDone = "Tokenizing done!\n";

const Tool& tokwrap() {
    static const Bytes input = [] {
        Bytes bytes;
        for (int i = 0; i < 600; ++i) {
            bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
        }
        return bytes;
    }();
    static const Bytes complete = bytes({0x12, 0xFC}) + input.substr(0, 252) +
                                  bytes({0x01, 0x15, 0x12, 0xFC}) + input.substr(252, 252) +
                                  bytes({0x01, 0x15, 0x01, 0x12, 0x12, 0x60}) + input.substr(504) +
                                  bytes({0x01, 0x15, 0x01, 0x12});
    // outfile after the first n bytes it was given.
    static const auto prefix = [](long n) {
        return complete.substr(0, static_cast<std::size_t>(n));
    };
    static const Tool tool = {
        romtest::kTokwrap, {"Tokwrap", "IN", "OUT"}, {{"IN", input}}, "OUT", complete, prefix};
    return tool;
}

const std::vector<Row> kRows = {
    {"ShimWithoutFaultChangesNothing", "", kDone, {}, kComplete},

    // opening and measuring, before outfile exists
    {"InFileCannotBeOpened", "open IN 1 EACCES,EIO", "", {442, "IN", "EIO", 0x10}, kAbsent},
    {"InFileOpensForReadingOnly", "open IN 1 EACCES", kDone, {}, kComplete},
    {"InFileOffsetRefused", "lseek IN 1 EIO", "", {446, "IN", "EIO", 0x11}, kAbsent},
    {"InFileEndRefused", "lseek IN 2 EINVAL", "", {446, "IN", "EINVAL", 0x11}, kAbsent},
    {"OutFileThatCannotBeLookedUpIsRefused",
     "stat OUT 1 EIO",
     "",
     {443, "OUT", "EIO", 0x12},
     kAbsent},
    {"OutFileCannotBeCreated",
     "open OUT 1 EROFS,ENOSPC",
     "",
     {443, "OUT", "ENOSPC", 0x13},
     kAbsent},
    {"OutFileOpensForWritingOnly", "open OUT 1 EACCES", kDone, {}, kComplete},

    // reads: chunk and tail
    {"ChunkReadFailsInRefillAndDirectRead", "read IN 1 EIO,EIO", "", {415, "IN", nullptr, 0x15}, 2},
    {"ChunkRefillFailsButDirectReadDelivers", "read IN 1 EIO", "", {464, "IN", "EIO", 0x15}, 2},
    {"SecondChunkReadFails", "read IN 1 300,EIO,EIO", "", {415, "IN", nullptr, 0x15}, 258},
    {"TailReadFails", "read IN 1 504,EIO,EIO", "", {415, "IN", nullptr, 0x1a}, 516},
    {"TailRefillFailsButDirectReadDelivers",
     "read IN 1 550,EIO",
     "",
     {464, "IN", "EIO", 0x1a},
     516},
    {"ReadInterrupted", "read IN 1 EINTR", kDone, {}, kComplete},
    {"ShortReadsAreMadeUp", "read IN 1 100,0", kDone, {}, kComplete},

    // the opening 12 FC of a full chunk
    {"ChunkOpeningRefused", "write OUT 1 EIO", "", {466, "OUT", "EIO", 0x14}, 0},
    {"ChunkOpeningAcceptsNothing", "write OUT 1 0", "", {466, "OUT", nullptr, 0x14}, 0},
    {"ChunkOpeningCutShort", "write OUT 1 1,0", "", {467, "OUT", nullptr, 0x14}, 1},
    {"SecondChunkOpeningOnAFullDevice", "write OUT 4 ENOSPC", "", {466, "OUT", nullptr, 0x14}, 256},
    {"SecondChunkOpeningCutShortByABrokenPipe",
     "write OUT 4 1,EPIPE",
     "",
     {467, "OUT", nullptr, 0x14},
     257},

    // the 252 bytes of a chunk
    {"ChunkBytesCutShort", "write OUT 2 100,0", "", {467, "OUT", nullptr, 0x16}, 102},
    {"ChunkBytesCutShortByAFullDevice",
     "write OUT 2 100,ENOSPC",
     "",
     {467, "OUT", nullptr, 0x16},
     102},
    {"ChunkBytesPartlyWrittenThenRefused",
     "write OUT 2 100,EIO",
     "",
     {466, "OUT", "EIO", 0x16},
     102},
    {"ChunkBytesAcceptNothing", "write OUT 2 0", "", {466, "OUT", nullptr, 0x16}, 2},
    {"ChunkBytesRefused", "write OUT 5 EIO", "", {466, "OUT", "EIO", 0x16}, 258},

    // the tokens and the tail
    {"ChunkEncodeBytesCutShort", "write OUT 3 1,0", "", {467, "OUT", nullptr, 0x17}, 255},
    {"ChunkEncodePlusOnAFullDevice", "write OUT 7 ENOSPC", "", {466, "OUT", nullptr, 0x18}, 512},
    {"TailOpeningCutShort", "write OUT 8 1,0", "", {467, "OUT", nullptr, 0x19}, 515},
    {"TailBytesCutShort", "write OUT 9 50,0", "", {467, "OUT", nullptr, 0x1b}, 566},
    {"TailEncodeBytesAcceptsNothing", "write OUT 10 0", "", {466, "OUT", nullptr, 0x1c}, 612},
    {"TailEncodePlusCutShort", "write OUT 11 1,0", "", {467, "OUT", nullptr, 0x1d}, 615},

    // interrupted and partial writes that complete
    {"ChunkOpeningInterrupted", "write OUT 1 EINTR", kDone, {}, kComplete},
    {"ChunkBytesInterrupted", "write OUT 2 EINTR", kDone, {}, kComplete},
    {"ChunkBytesInPartsAndInterrupted", "write OUT 2 100,EINTR,100", kDone, {}, kComplete},
    {"LastTokenInterrupted", "write OUT 11 EINTR", kDone, {}, kComplete},

    // closes: both run, then the completion line's check reports the first failure
    {"InFileCloseFails", "close IN 1 EIO", "", {418, "IN", "EIO", 0x1e}, kComplete},
    {"OutFileCloseFails", "close OUT 1 EIO", "", {418, "OUT", "EIO", 0x1e}, kComplete},
    {"FirstCloseOfTheProcessIsInFiles", "close * 1 EIO", "", {418, "IN", "EIO", 0x1e}, kComplete},

    // the completion line
    {"CompletionLineInterrupted", "write 1 1 EINTR", kDone, {}, kComplete},
    {"CompletionLineCutShort",
     "write 1 1 8,0",
     "Tokenizi",
     {467, "Output", nullptr, 0x1e},
     kComplete},
    {"CompletionLineRefused", "write 1 1 EIO", "", {466, "Output", "EIO", 0x1e}, kComplete},
    {"CompletionLineOnAFullDevice",
     "write 1 1 ENOSPC",
     "",
     {466, "Output", nullptr, 0x1e},
     kComplete},
};

TOOLFAULT_TABLE(TokwrapFault, tokwrap(), kRows);

// An existing outfile is truncated only once it is known not to be infile.
// The first fstat of each input is its open's check against standard output; the second is
// the comparison with outfile.
const std::vector<Row> kOldOutputRows = {
    {"ShimWithoutFaultReplacesTheOldOutput", "", kDone, {}, kComplete},
    {"InFileIdentityUnknown", "fstat IN 2 EIO", "", {443, "OUT", "EIO", 0x12}, kUntouched},
    {"OldOutputCannotBeOpened",
     "open OUT 1 EACCES,EROFS",
     "",
     {443, "OUT", "EROFS", 0x13},
     kUntouched},
};

TOOLFAULT_TABLE(TokwrapOldOutputFault, toolfault::overOldOutput(tokwrap()), kOldOutputRows);

TEST(TokwrapFaultCloses, LaterCloseRunsBeforeTheReport) {
    EXPECT_EQ(toolfault::closesBeforeTheFatalLine(tokwrap(), ""), 2u);
}

} // namespace
