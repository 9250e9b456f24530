// Imgsplice under failing system calls. Every operation is fatal, each at a place of its own.
//
// The fixture: a 512-byte infile whose FCode program is 400 bytes (offsets 64 to 463), the
// marks 80 and 90 (offsets 128 and 144) and a 16-byte insertfile, so that the program keeps its
// length and the image its one block: outfile is infile's bytes 0 to 127, insertfile, infile's
// bytes 144 to 463 and 48 zero bytes. infile already holds that block count at 48 and 49, so
// whatever a failed run leaves is a prefix of the complete image.
//
// Calls the rows count on: outfile's writes 1 to 69 are the header, 70 to 72 the length, 73 and
// 74 the block count, 75 to 130 the body (offsets 72 to 127), 131 to 146 insertfile, 147 to 466
// the tail and 467 to 514 the zero bytes; its first lseek is the check that it can be sought, its
// second the seek to 48, its third the seek to 72. infile is read in one refill, insertfile too;
// the first three lseeks of each are its fileSize.
#include <gtest/gtest.h>

#include "toolfault.h"

using romtest::bytes;
using romtest::Bytes;
using romtest::overlay;
using romtest::ramp;
using toolfault::kAbsent;
using toolfault::kComplete;
using toolfault::kUntouched;
using toolfault::Row;
using toolfault::Tool;

namespace {

const std::string kDone = "Processing done!\n";

const Tool& imgsplice() {
    static const Bytes input =
        overlay(ramp(0, 512), {{48, bytes({0x01, 0x00})}, {69, bytes({0x00, 0x01, 0x90})}});
    static const Bytes insert = ramp(0xE0, 16);
    static const Bytes complete =
        input.substr(0, 128) + insert + input.substr(144, 320) + Bytes(48, '\0');
    // outfile after the first n bytes it was given.
    static const auto prefix = [](long n) {
        return complete.substr(0, static_cast<std::size_t>(n));
    };
    static const Tool tool = {romtest::kImgsplice,
                              {"Imgsplice", "IN", "INSERT", "OUT", "80", "90"},
                              {{"IN", input}, {"INSERT", insert}},
                              "OUT",
                              complete,
                              prefix};
    return tool;
}

const std::vector<Row> kRows = {
    {"ShimWithoutFaultChangesNothing", "", kDone, {}, kComplete},

    // opening and measuring, before outfile exists
    {"InFileCannotBeOpened", "open IN 1 EACCES,ENOENT", "", {442, "IN", "ENOENT", 0x10}, kAbsent},
    {"InFileOpensForReadingOnly", "open IN 1 EACCES", kDone, {}, kComplete},
    {"InFileOffsetRefused", "lseek IN 1 EIO", "", {446, "IN", "EIO", 0x11}, kAbsent},
    {"InFileEndRefused", "lseek IN 2 EINVAL", "", {446, "IN", "EINVAL", 0x11}, kAbsent},
    {"InsertFileCannotBeOpened",
     "open INSERT 1 EACCES,EIO",
     "",
     {442, "INSERT", "EIO", 0x12},
     kAbsent},
    {"InsertFileOpensForReadingOnly", "open INSERT 1 EACCES", kDone, {}, kComplete},
    {"InsertFileOffsetRefused", "lseek INSERT 1 EIO", "", {446, "INSERT", "EIO", 0x13}, kAbsent},
    {"InsertFileEndRefused", "lseek INSERT 2 ESPIPE", "", {446, "INSERT", "ESPIPE", 0x13}, kAbsent},
    {"OutFileThatCannotBeLookedUpIsRefused",
     "stat OUT 1 EIO",
     "",
     {443, "OUT", "EIO", 0x14},
     kAbsent},
    {"OutFileCannotBeCreated",
     "open OUT 1 EROFS,ENOSPC",
     "",
     {443, "OUT", "ENOSPC", 0x15},
     kAbsent},
    {"OutFileOpensForWritingOnly", "open OUT 1 EACCES", kDone, {}, kComplete},

    // the check that outfile can be sought, then its two seeks
    {"OutFileThatCannotBeSoughtGetsNoByte",
     "lseek OUT 1 ESPIPE",
     "",
     {431, "OUT", "ESPIPE", 0x2a},
     0},
    {"OutFileOffsetCheckFailingOtherwisePasses", "lseek OUT 1 EIO", kDone, {}, kComplete},
    {"SeekToTheBlockCountRefused", "lseek OUT 2 EINVAL", "", {431, "OUT", "EINVAL", 0x1b}, 72},
    {"SeekToTheBodyRefused", "lseek OUT 3 EINVAL", "", {431, "OUT", "EINVAL", 0x1d}, 72},

    // reads of infile, at each step that reads it
    {"HeaderReadFailsInRefillAndDirectRead",
     "read IN 1 EIO,EIO",
     "",
     {415, "IN", nullptr, 0x16},
     0},
    {"HeaderReadFailsThenMeetsTheEnd", "read IN 1 EIO,0", "", {415, "IN", nullptr, 0x16}, 0},
    {"HeaderRefillFailsButDirectReadDelivers", "read IN 1 EIO", "", {464, "IN", "EIO", 0x16}, 0},
    {"LengthReadFails", "read IN 1 70,EIO,EIO", "", {415, "IN", nullptr, 0x18}, 69},
    {"BodyReadFails", "read IN 1 100,EIO,EIO", "", {415, "IN", nullptr, 0x1e}, 100},
    {"CutReadFails", "read IN 1 130,EIO,EIO", "", {415, "IN", nullptr, 0x20}, 128},
    {"CutRefillFailsButDirectReadDelivers", "read IN 1 130,EIO", "", {464, "IN", "EIO", 0x20}, 128},
    {"TailReadFails", "read IN 1 200,EIO,EIO", "", {415, "IN", nullptr, 0x23}, 200},
    {"InFileReadInterrupted", "read IN 1 EINTR", kDone, {}, kComplete},
    {"InFileShortReadsAreMadeUp", "read IN 1 300,0", kDone, {}, kComplete},

    // reads of insertfile
    {"InsertReadFailsInRefillAndDirectRead",
     "read INSERT 1 EIO,EIO",
     "",
     {415, "INSERT", nullptr, 0x21},
     128},
    {"InsertRefillFailsButDirectReadDelivers",
     "read INSERT 1 EIO",
     "",
     {464, "INSERT", "EIO", 0x21},
     128},
    {"InsertReadFailsLater", "read INSERT 1 5,EIO,EIO", "", {415, "INSERT", nullptr, 0x21}, 133},
    {"InsertReadInterrupted", "read INSERT 1 EINTR", kDone, {}, kComplete},

    // writes, one byte each, at each step that writes
    {"HeaderWriteRefused", "write OUT 1 EIO", "", {466, "OUT", "EIO", 0x17}, 0},
    {"HeaderWriteAcceptsNothing", "write OUT 1 0", "", {466, "OUT", nullptr, 0x17}, 0},
    {"HeaderWriteOnAFullDevice", "write OUT 1 ENOSPC", "", {466, "OUT", nullptr, 0x17}, 0},
    {"LengthWriteRefused", "write OUT 70 EIO", "", {466, "OUT", "EIO", 0x19}, 69},
    {"BlockCountWriteAcceptsNothing", "write OUT 73 0", "", {466, "OUT", nullptr, 0x1c}, 72},
    {"BlockCountHighByteRefused", "write OUT 74 EIO", "", {466, "OUT", "EIO", 0x1c}, 72},
    {"BodyWriteOnAFullDevice", "write OUT 100 ENOSPC", "", {466, "OUT", nullptr, 0x1f}, 97},
    {"InsertWriteAcceptsNothing", "write OUT 131 0", "", {466, "OUT", nullptr, 0x22}, 128},
    {"TailWriteRefused", "write OUT 147 EIO", "", {466, "OUT", "EIO", 0x24}, 144},
    {"PaddingWriteOnAFullDevice", "write OUT 467 ENOSPC", "", {466, "OUT", nullptr, 0x25}, 464},
    {"LastPaddingWriteToAPipeWithoutReader",
     "write OUT 514 EPIPE",
     "",
     {466, "OUT", nullptr, 0x25},
     511},
    {"FirstWriteInterrupted", "write OUT 1 EINTR", kDone, {}, kComplete},
    {"BlockCountWriteInterrupted", "write OUT 73 EINTR", kDone, {}, kComplete},
    {"LastWriteInterrupted", "write OUT 514 EINTR", kDone, {}, kComplete},

    // closes: all three run, then the completion line's check reports the first failure
    {"InFileCloseFails", "close IN 1 EIO", "", {418, "IN", "EIO", 0x26}, kComplete},
    {"InsertFileCloseFails", "close INSERT 1 EIO", "", {418, "INSERT", "EIO", 0x26}, kComplete},
    {"OutFileCloseFails", "close OUT 1 EIO", "", {418, "OUT", "EIO", 0x26}, kComplete},
    {"FirstCloseOfTheProcessIsInFiles", "close * 1 EIO", "", {418, "IN", "EIO", 0x26}, kComplete},

    // the completion line
    {"CompletionLineInterrupted", "write 1 1 EINTR", kDone, {}, kComplete},
    {"CompletionLineWrittenInParts", "write 1 1 3,EINTR,3", kDone, {}, kComplete},
    {"CompletionLineCutShort", "write 1 1 3,0", "Pro", {467, "Output", nullptr, 0x26}, kComplete},
    {"CompletionLineRefused", "write 1 1 EIO", "", {466, "Output", "EIO", 0x26}, kComplete},
    {"CompletionLineAcceptsNothing", "write 1 1 0", "", {466, "Output", nullptr, 0x26}, kComplete},
};

TOOLFAULT_TABLE(ImgspliceFault, imgsplice(), kRows);

// An existing outfile is truncated only once it is known to be neither input.
// The first fstat of each input is its open's check against standard output; the second is
// the comparison with outfile.
const std::vector<Row> kOldOutputRows = {
    {"ShimWithoutFaultReplacesTheOldOutput", "", kDone, {}, kComplete},
    {"InFileIdentityUnknown", "fstat IN 2 EIO", "", {443, "OUT", "EIO", 0x14}, kUntouched},
    {"InsertFileIdentityUnknown", "fstat INSERT 2 EIO", "", {443, "OUT", "EIO", 0x14}, kUntouched},
    {"OldOutputCannotBeOpened",
     "open OUT 1 EACCES,EROFS",
     "",
     {443, "OUT", "EROFS", 0x15},
     kUntouched},
};

TOOLFAULT_TABLE(ImgspliceOldOutputFault, toolfault::overOldOutput(imgsplice()), kOldOutputRows);

TEST(ImgspliceFaultCloses, LaterClosesRunBeforeTheReport) {
    EXPECT_EQ(toolfault::closesBeforeTheFatalLine(imgsplice(), ""), 3u);
}

} // namespace
