// Imgforge under failing system calls. From the creation of outfile on, a failure silences every
// later operation but the closes and is reported in place of the completion line (location 1d).
//
// Calls the rows count on, for the worked input: infile's first lseek is the position taken
// after the table signature, its second the seek to the pointer group, its third the seek to
// table B; its tenth read is the refill after the seek to top-level script 1, the first read of
// the walks. ROMfile's first lseek is the seek to 0. outfile's first lseek is the check that it
// can be sought, its second the seek to 0, its third the position of the table area; its writes 1
// to 241 are the template, 242 to 259 the zeros of the table area, and 418 writes in all make the
// image.
#include <gtest/gtest.h>

#include "toolfault.h"
#include "worked_run.h"

using imgforgefixture::workedInput;
using imgforgefixture::workedOutput;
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
const std::string kNested = "Nested 5b-s not implemented, there are errors in new ROM!\n";

// The stage at which the tables are copied and patched and the walks begin (0x135 bytes).
constexpr long kTablesDone = 0x135;

const Bytes kTemplate = imgforgefixture::templateImage(241);

// outfile at a stage of the run: the first n bytes appended (the template, then the zeros of
// the table area), or the image as the tables leave it, before the walks: the script table and
// the trailing-block position are not written yet.
Bytes stage(const Bytes& complete, long n) {
    if (n == kTablesDone) {
        return overlay(complete.substr(0, kTablesDone),
                       {{0xE5, kTemplate.substr(0xE5, 2)}, {0xF1, Bytes(10, '\0')}});
    }
    Bytes appended = kTemplate + Bytes(18, '\0');
    EXPECT_LE(static_cast<std::size_t>(n), appended.size());
    return appended.substr(0, static_cast<std::size_t>(n));
}

Tool imgforge(const Bytes& input, const Bytes& complete) {
    return {romtest::kImgforge,
            {"Imgforge", "IN", "ROM", "OUT"},
            {{"IN", input}, {"ROM", kTemplate}},
            "OUT",
            complete,
            [complete](long n) { return stage(complete, n); }};
}

const Tool& worked() {
    static const Tool tool = imgforge(workedInput(), workedOutput());
    return tool;
}

// The called script calls itself: its walk writes the nested-call message.
const Tool& nested() {
    static const Tool tool =
        imgforge(overlay(workedInput(), {{0x160, bytes({0x5B, 0x60, 0x01, 0x71})}}),
                 overlay(workedOutput(), {{0x0E5, bytes({0x3E, 0x01})},
                                          {0x13A, bytes({0x5B, 0x60, 0x01, 0x71})},
                                          {0x13E, ramp(0x20, 70)}}));
    return tool;
}

const std::vector<Row> kWorkedRows = {
    {"ShimWithoutFaultChangesNothing", "", kDone, {}, kComplete},

    // opening
    {"InFileCannotBeOpened", "open IN 1 EACCES,EIO", "", {442, "IN", "EIO", 0x10}, kAbsent},
    {"InFileOpensForReadingOnly", "open IN 1 EACCES", kDone, {}, kComplete},
    {"ROMFileCannotBeOpened",
     "open ROM 1 EACCES,ENOENT",
     "",
     {442, "ROM", "ENOENT", 0x11},
     kAbsent},
    {"ROMFileOpensForReadingOnly", "open ROM 1 EACCES", kDone, {}, kComplete},
    {"OutFileThatCannotBeLookedUpIsRefused",
     "stat OUT 1 EIO",
     "",
     {443, "OUT", "EIO", 0x12},
     kAbsent},
    {"OutFileCannotBeCreated",
     "open OUT 1 EROFS,ENOSPC",
     "",
     {443, "OUT", "ENOSPC", 0x1d},
     kAbsent},
    {"OutFileOpensForWritingOnly", "open OUT 1 EACCES", kDone, {}, kComplete},

    // seeks and positions
    {"OutFileThatCannotBeSoughtGetsNoByte",
     "lseek OUT 1 ESPIPE",
     "",
     {431, "OUT", "ESPIPE", 0x1d},
     0},
    {"OutFileOffsetCheckFailingOtherwisePasses", "lseek OUT 1 EIO", kDone, {}, kComplete},
    {"OutFileSeekToItsStartRefused", "lseek OUT 2 EINVAL", "", {431, "OUT", "EINVAL", 0x1d}, 0},
    {"ROMFileSeekToItsStartRefused", "lseek ROM 1 EINVAL", "", {431, "ROM", "EINVAL", 0x1d}, 0},
    {"InFilePositionAfterTheSignatureRefused", "lseek IN 1 EIO", "", {417, "IN", "EIO", 0x1d}, 241},
    {"InFileSeekToThePointerGroupRefused",
     "lseek IN 2 EINVAL",
     "",
     {431, "IN", "EINVAL", 0x1d},
     241},
    {"InFileSeekToTableBRefused", "lseek IN 3 ESPIPE", "", {431, "IN", "ESPIPE", 0x1d}, 259},
    {"OutFilePositionOfTheTableAreaRefused", "lseek OUT 3 EIO", "", {417, "OUT", "EIO", 0x1d}, 241},

    // reads
    {"ROMFileReadFailsInRefillAndDirectRead",
     "read ROM 1 EIO,EIO",
     "",
     {415, "ROM", nullptr, 0x1d},
     0},
    {"ROMFileReadFailsThenMeetsTheEnd", "read ROM 1 EIO,0", "", {415, "ROM", nullptr, 0x1d}, 0},
    {"ROMFileRefillFailsButDirectReadDelivers", "read ROM 1 EIO", "", {464, "ROM", "EIO", 0x1d}, 0},
    {"ROMFileReadInterrupted", "read ROM 1 EINTR", kDone, {}, kComplete},
    {"ROMFileShortReadsAreMadeUp", "read ROM 1 100,0", kDone, {}, kComplete},
    {"InFileReadFailsInTheSignatureSearch",
     "read IN 1 EIO,EIO",
     "",
     {415, "IN", nullptr, 0x1d},
     241},
    {"InFileRefillFailsButDirectReadDelivers", "read IN 1 EIO", "", {464, "IN", "EIO", 0x1d}, 241},
    {"InFileReadFailsInTheWalk", "read IN 10 EIO,EIO", "", {415, "IN", nullptr, 0x1d}, kTablesDone},
    {"InFileReadInterrupted", "read IN 1 EINTR", kDone, {}, kComplete},
    {"InFileReadInterruptedInTheWalk", "read IN 10 EINTR", kDone, {}, kComplete},

    // writes, one byte each
    {"FirstWriteRefused", "write OUT 1 EIO", "", {466, "OUT", "EIO", 0x1d}, 0},
    {"FirstWriteAcceptsNothing", "write OUT 1 0", "", {466, "OUT", nullptr, 0x1d}, 0},
    {"TemplateWriteOnAFullDevice", "write OUT 10 ENOSPC", "", {466, "OUT", nullptr, 0x1d}, 9},
    {"TableAreaWriteRefused", "write OUT 242 EIO", "", {466, "OUT", "EIO", 0x1d}, 241},
    {"TableAreaWriteAcceptsNothing", "write OUT 250 0", "", {466, "OUT", nullptr, 0x1d}, 249},
    {"FirstWriteInterrupted", "write OUT 1 EINTR", kDone, {}, kComplete},
    {"LastWriteInterrupted", "write OUT 418 EINTR", kDone, {}, kComplete},

    // closes: all three run, and the first failure is reported in place of the completion line
    {"InFileCloseFails", "close IN 1 EIO", "", {418, "IN", "EIO", 0x1d}, kComplete},
    {"ROMFileCloseFails", "close ROM 1 EIO", "", {418, "ROM", "EIO", 0x1d}, kComplete},
    {"OutFileCloseFails", "close OUT 1 EIO", "", {418, "OUT", "EIO", 0x1d}, kComplete},
    {"FirstCloseOfTheProcessIsInFiles", "close * 1 EIO", "", {418, "IN", "EIO", 0x1d}, kComplete},
    {"EveryCloseFailsAndTheFirstIsReported",
     "close * 1 EIO,EBADF,EIO",
     "",
     {418, "IN", "EIO", 0x1d},
     kComplete},

    // the completion line
    {"CompletionLineInterrupted", "write 1 1 EINTR", kDone, {}, kComplete},
    {"CompletionLineWrittenInParts", "write 1 1 4,6", kDone, {}, kComplete},
    {"CompletionLineCutShort",
     "write 1 1 10,0",
     "Processing",
     {467, "Output", nullptr, 0x1d},
     kComplete},
    {"CompletionLineRefused", "write 1 1 EIO", "", {466, "Output", "EIO", 0x1d}, kComplete},
    {"CompletionLineOnAFullDevice",
     "write 1 1 ENOSPC",
     "",
     {466, "Output", nullptr, 0x1d},
     kComplete},
};

// The image is known to be wrong: a run that meets no other failure ends in 495, and one that
// does reports that failure instead.
const std::vector<Row> kNestedRows = {
    {"ShimWithoutFaultChangesNothing", "", kNested, {495, "OUT", nullptr, 0x1e}, kComplete},
    {"NestedCallMessageInterrupted",
     "write 1 1 EINTR",
     kNested,
     {495, "OUT", nullptr, 0x1e},
     kComplete},
    {"NestedCallMessageRefused", "write 1 1 EIO", "", {466, "Output", "EIO", 0x1d}, kTablesDone},
    {"NestedCallMessageCutShort",
     "write 1 1 5,0",
     "Neste",
     {467, "Output", nullptr, 0x1d},
     kTablesDone},
    {"NestedCallMessageOnAFullDevice",
     "write 1 1 ENOSPC",
     "",
     {466, "Output", nullptr, 0x1d},
     kTablesDone},
    {"OutFileCloseFailsAfterTheNestedCallMessage",
     "close OUT 1 EIO",
     kNested,
     {418, "OUT", "EIO", 0x1d},
     kComplete},
};

TOOLFAULT_TABLE(ImgforgeFault, worked(), kWorkedRows);

TOOLFAULT_TABLE(ImgforgeNestedFault, nested(), kNestedRows);

// An existing outfile is truncated only once it is known to be neither input.
// The first fstat of each input is its open's check against standard output; the second is
// the comparison with outfile.
const std::vector<Row> kOldOutputRows = {
    {"ShimWithoutFaultReplacesTheOldOutput", "", kDone, {}, kComplete},
    {"InFileIdentityUnknown", "fstat IN 2 EIO", "", {443, "OUT", "EIO", 0x12}, kUntouched},
    {"ROMFileIdentityUnknown", "fstat ROM 2 EIO", "", {443, "OUT", "EIO", 0x12}, kUntouched},
    {"OldOutputCannotBeOpened",
     "open OUT 1 EACCES,EROFS",
     "",
     {443, "OUT", "EROFS", 0x1d},
     kUntouched},
};

TOOLFAULT_TABLE(ImgforgeOldOutputFault, toolfault::overOldOutput(worked()), kOldOutputRows);

// A failing close does not stop the closes after it: all three are made before the report.
TEST(ImgforgeFaultCloses, LaterClosesRunBeforeTheReport) {
    EXPECT_EQ(toolfault::closesBeforeTheFatalLine(worked(), ""), 3u);
}

} // namespace
