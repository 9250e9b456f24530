// Pcimend under failing system calls. Everything up to the device ID is fatal at a place of its
// own; a failure of the model character's seek or write, of a close or of "Done!" is reported
// after both closes, in place of the completion line (location 21).
//
// The fixture: an infile of 64 bytes with two partial matches before the PCI data structure at
// 0x20 ("C X" at 8, "C I X" at 16), vendor 0x1002 (so the warning is written) and device 0x0250
// (model character '6'); a modfile of 40,000 bytes. infile's lseeks: 1 the seek to 2, 2 the
// position after "C X", 3 the seek back to 9, 4 the position after "C I X", 5 the seek back to
// 17; its third read is the refill from 17, whose bytes 21 and 22 are the vendor's high byte and
// the device ID's low byte. modfile's lseeks: 1 to 38, 2 to 29757; its writes: 38, 39, 29757.
// Standard output's writes: 1 the warning, 2 "Done!".
#include <gtest/gtest.h>

#include "toolfault.h"

using romtest::bytes;
using romtest::Bytes;
using toolfault::kComplete;
using toolfault::Row;
using toolfault::Tool;

namespace {

const std::string kWarning = "Not Nvidia ROM!\n";
const std::string kDone = kWarning + "Done!\n";

const Tool& pcimend() {
    static const Bytes input =
        romtest::image(64, 0xEE,
                       {
                           {0x00, bytes({0x55, 0xAA})},
                           {0x08, bytes({0x43, 0x58})},
                           {0x10, bytes({0x43, 0x49, 0x58})},
                           {0x20, bytes({0x50, 0x43, 0x49, 0x52, 0x02, 0x10, 0x50, 0x02})},
                       });
    static const Bytes modfile = [] {
        Bytes bytes;
        for (int i = 0; i < 40000; ++i) {
            bytes.push_back(static_cast<char>(i % 251));
        }
        return bytes;
    }();
    // modfile after its first n one-byte writes.
    static const auto patched = [](long n) {
        const romtest::Patch writes[] = {{38, "\x50"}, {39, "\x02"}, {29757, "6"}};
        Bytes result = modfile;
        for (long i = 0; i < n; ++i) {
            result.replace(writes[i].offset, 1, writes[i].content);
        }
        return result;
    };
    static const Tool tool = {romtest::kPcimend,
                              {"Pcimend", "IN", "MOD"},
                              {{"IN", input}, {"MOD", modfile}},
                              "MOD",
                              patched(3),
                              patched};
    return tool;
}

const std::vector<Row> kRows = {
    {"ShimWithoutFaultChangesNothing", "", kDone, {}, kComplete},

    // opening
    {"InFileCannotBeOpened", "open IN 1 EACCES,EIO", "", {442, "IN", "EIO", 0x10}, 0},
    {"InFileOpensForReadingOnly", "open IN 1 EACCES", kDone, {}, kComplete},
    {"ModFileCannotBeOpened", "open MOD 1 EACCES,ENOENT", "", {442, "MOD", "ENOENT", 0x11}, 0},
    {"ModFileOpensForReadingOnlyAndRefusesTheWrite",
     "open MOD 1 EACCES",
     kWarning,
     {466, "MOD", "EBADF", 0x1e},
     0},

    // the search: its seeks and positions
    {"SeekToTheSearchStartRefused", "lseek IN 1 EINVAL", "", {431, "IN", "EINVAL", 0x11}, 0},
    {"PositionAfterASecondByteRefused", "lseek IN 2 EIO", "", {417, "IN", "EIO", 0x14}, 0},
    {"SeekBackToASecondByteRefused", "lseek IN 3 EINVAL", "", {431, "IN", "EINVAL", 0x15}, 0},
    {"PositionAfterAThirdByteRefused", "lseek IN 4 EIO", "", {417, "IN", "EIO", 0x17}, 0},
    {"SeekBackToAThirdByteRefused", "lseek IN 5 ESPIPE", "", {431, "IN", "ESPIPE", 0x18}, 0},

    // reads
    {"SearchReadFailsInRefillAndDirectRead",
     "read IN 1 EIO,EIO",
     "",
     {415, "IN", nullptr, 0x12},
     0},
    {"SearchRefillFailsButDirectReadDelivers", "read IN 1 EIO", "", {464, "IN", "EIO", 0x12}, 0},
    {"VendorReadFails", "read IN 3 20,EIO,EIO", "", {415, "IN", nullptr, 0x1a}, 0},
    {"DeviceLowByteReadFails", "read IN 3 21,EIO,EIO", kWarning, {415, "IN", nullptr, 0x1d}, 0},
    {"DeviceHighByteReadFails", "read IN 3 22,EIO,EIO", kWarning, {415, "IN", nullptr, 0x1f}, 1},
    {"DeviceHighByteRefillFailsButDirectReadDelivers",
     "read IN 3 22,EIO",
     kWarning,
     {464, "IN", "EIO", 0x1f},
     1},
    {"FirstReadInterrupted", "read IN 1 EINTR", kDone, {}, kComplete},
    {"StructureReadInterrupted", "read IN 3 EINTR", kDone, {}, kComplete},

    // modfile: its seeks and one-byte writes
    {"SeekToTheDeviceIDRefused", "lseek MOD 1 EINVAL", kWarning, {431, "MOD", "EINVAL", 0x1c}, 0},
    {"DeviceLowByteWriteRefused", "write MOD 1 EIO", kWarning, {466, "MOD", "EIO", 0x1e}, 0},
    {"DeviceLowByteWriteAcceptsNothing", "write MOD 1 0", kWarning, {466, "MOD", nullptr, 0x1e}, 0},
    {"DeviceHighByteWriteOnAFullDevice",
     "write MOD 2 ENOSPC",
     kWarning,
     {466, "MOD", nullptr, 0x20},
     1},
    {"SeekToTheModelCharacterRefused",
     "lseek MOD 2 EINVAL",
     kWarning,
     {431, "MOD", "EINVAL", 0x21},
     2},
    {"ModelCharacterWriteRefused", "write MOD 3 EIO", kWarning, {466, "MOD", "EIO", 0x21}, 2},
    {"ModelCharacterWriteAcceptsNothing",
     "write MOD 3 0",
     kWarning,
     {466, "MOD", nullptr, 0x21},
     2},
    {"DeviceLowByteWriteInterrupted", "write MOD 1 EINTR", kDone, {}, kComplete},
    {"ModelCharacterWriteInterrupted", "write MOD 3 EINTR", kDone, {}, kComplete},

    // closes: both run, then the completion line's check reports the first failure
    {"InFileCloseFails", "close IN 1 EIO", kWarning, {418, "IN", "EIO", 0x21}, kComplete},
    {"ModFileCloseFails", "close MOD 1 EIO", kWarning, {418, "MOD", "EIO", 0x21}, kComplete},
    {"FirstCloseOfTheProcessIsInFiles",
     "close * 1 EIO",
     kWarning,
     {418, "IN", "EIO", 0x21},
     kComplete},

    // the warning
    {"WarningInterrupted", "write 1 1 EINTR", kDone, {}, kComplete},
    {"WarningCutShort", "write 1 1 4,0", "Not ", {467, "Output", nullptr, 0x1b}, 0},
    {"WarningRefused", "write 1 1 EIO", "", {466, "Output", "EIO", 0x1b}, 0},
    {"WarningOnAFullDevice", "write 1 1 ENOSPC", "", {466, "Output", nullptr, 0x1b}, 0},

    // the completion line
    {"CompletionLineInterrupted", "write 1 2 EINTR", kDone, {}, kComplete},
    {"CompletionLineCutShort",
     "write 1 2 3,0",
     kWarning + "Don",
     {467, "Output", nullptr, 0x21},
     kComplete},
    {"CompletionLineRefused", "write 1 2 EIO", kWarning, {466, "Output", "EIO", 0x21}, kComplete},
    {"CompletionLineAcceptsNothing",
     "write 1 2 0",
     kWarning,
     {466, "Output", nullptr, 0x21},
     kComplete},
};

TOOLFAULT_TABLE(PcimendFault, pcimend(), kRows);

TEST(PcimendFaultCloses, LaterCloseRunsBeforeTheReport) {
    EXPECT_EQ(toolfault::closesBeforeTheFatalLine(pcimend(), kWarning), 2u);
}

} // namespace
