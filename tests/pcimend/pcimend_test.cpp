// Pcimend run as a process: the search for the PCI data structure, the vendor warning, the
// three patched bytes of modfile and every way a run can fail.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "testsupport.h"

using romtest::Bytes;
using romtest::bytes;
using romtest::image;
using romtest::ToolResult;
using romtest::ToolRun;

namespace {

// Offset in the modfile where the model character goes; a modfile shorter than 29,758 bytes is
// expected to grow to that length so this byte exists.
constexpr std::size_t kModelOffset = 29757;
// Standard output of a completed run; a warned run prints kWarning first, so the vendor test
// expects kWarning + kDone.
const Bytes kDone = "Done!\n";
// Printed when the two vendor bytes after CIR are not DE 10 in that order; the swapped pair 10 DE
// is warned about too.
const Bytes kWarning = "Not Nvidia ROM!\n";

// An input image with its PCI data structure at 0x20, as the cards carry it.
Bytes romWith(int vendorLow, int vendorHigh, int deviceLow, int deviceHigh) {
    // 64 zero bytes with 55 AA at offset 0 and, at 0x20, the ASCII bytes of PCIR followed by
    // vendor and device ID, low byte first. The device ID thus sits at 0x26 and 0x27, the same
    // offsets 38 and 39 that patched() changes in the modfile.
    return image(
        0x40, 0x00,
        {{0x00, bytes({0x55, 0xAA})},
         {0x20, bytes({0x50, 0x43, 0x49, 0x52, vendorLow, vendorHigh, deviceLow, deviceHigh})}});
}

// A modfile whose every byte differs from its neighbours, so a stray write shows.
Bytes patternedMod(std::size_t length) {
    Bytes content(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // Neighbours differ by 31 modulo 256, which is never 0, so no two adjacent bytes match.
        // Offset 38 starts as 0xA1 (38 * 31 + 7 = 1185, low byte 0xA1), unlike any device byte the
        // tests write.
        content[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    }
    return content;
}

// What a completed run makes of `original`: a shorter file grows with zero bytes.
Bytes patched(Bytes original, int deviceLow, int deviceHigh, char model) {
    // Grows only when the model offset lies past the end: an empty or 20-byte original becomes
    // 29,758 bytes, while the 40,000-byte pattern keeps its size.
    if (original.size() < kModelOffset + 1) {
        original.resize(kModelOffset + 1, '\0');
    }
    // Device ID bytes land at 38 and 39 as found in the input, low byte first; for a 20-byte
    // original, bytes 20 to 37 are left as zero by the resize.
    original[38] = static_cast<char>(deviceLow);
    original[39] = static_cast<char>(deviceHigh);
    original[kModelOffset] = model;
    return original;
}

// Builds the expected standard-error line for a fatal Pcimend error from its report text, numeric
// code and location string.
std::string fatalLine(const std::string& report, int code, const char* location) {
    return romtest::fatalLine("Pcimend", report, code, location);
}

// The report for a short read of the input, which every truncated-input case expects with code
// 415.
std::string readFailure(const std::string& path) {
    return "cannot read all the data from file `" + path + "' in `BlockRead'";
}

// Each test gets a fresh temporary folder; in and mod are only paths in it, and each test writes
// the files it needs before running the tool.
class Pcimend : public testing::Test {
  protected:
    // Returns the arguments as a ToolRun so a test can change args[2], the modfile path, or the
    // output and privilege settings before running.
    ToolRun runOf() const {
        ToolRun run;
        run.args = {"Pcimend", in, mod};
        return run;
    }
    ToolResult run() const { return romtest::runTool(romtest::kPcimend, runOf()); }

    // Declared before in and mod because their initializers use it, and members initialize in
    // declaration order.
    romtest::TempDir dir;
    std::string in = dir / "in.rom";
    std::string mod = dir / "mod.rom";
};

// The model character depends on the whole device ID: 52 02, the swapped 02 50 and 50 12 all give
// ':' although each shares a byte with a pair that maps to a digit. The 40,000-byte modfile keeps
// its length.
TEST_F(Pcimend, ModelCharacterFollowsBothDeviceIdBytes) {
    struct Case {
        int low, high;
        char model;
    };
    const Case cases[] = {
        {0x50, 0x02, '6'}, {0x51, 0x02, '4'}, {0x53, 0x02, '2'},
        {0x52, 0x02, ':'}, {0x02, 0x50, ':'}, {0x50, 0x12, ':'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.low << " " << c.high);
        romtest::writeFile(in, romWith(0xDE, 0x10, c.low, c.high));
        romtest::writeFile(mod, patternedMod(40000));
        ToolResult result = run();
        EXPECT_EQ(result.out, kDone);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(romtest::readFile(mod), patched(patternedMod(40000), c.low, c.high, c.model));
    }
}

TEST_F(Pcimend, SearchTakesTheFirstCirFromOffsetTwo) {
    const Bytes pcir = bytes({0x50, 0x43, 0x49, 0x52, 0xDE, 0x10});
    struct Case {
        const char* name;
        Bytes input;
        int low, high;
    };
    // The 9-byte input has CIR at offset 2, the first place looked at; a PCIR at offset 0 puts CIR
    // at 1, which is skipped. A C C or C I C prefix must not hide the real match, and any byte,
    // here X, may precede CIR. Vendor DE 10 means no warning; these device IDs all give ':'.
    const Case cases[] = {
        {"earliest match in 9 bytes", bytes({0xFF, 0xFF, 0x43, 0x49, 0x52, 0xDE, 0x10, 0x01, 0x02}),
         0x01, 0x02},
        {"C C I R",
         image(0x30, 0, {{0x10, bytes({0x43, 0x43, 0x49, 0x52, 0xDE, 0x10, 0x03, 0x04})}}), 0x03,
         0x04},
        {"C I C I R",
         image(0x30, 0, {{0x10, bytes({0x43, 0x49, 0x43, 0x49, 0x52, 0xDE, 0x10, 0x05, 0x06})}}),
         0x05, 0x06},
        {"PCIR at offset 0 is passed over",
         image(0x30, 0, {{0x00, pcir + bytes({0x50, 0x02})}, {0x20, pcir + bytes({0x07, 0x08})}}),
         0x07, 0x08},
        {"any byte before CIR",
         image(0x30, 0, {{0x20, bytes({0x58, 0x43, 0x49, 0x52, 0xDE, 0x10, 0x09, 0x0A})}}), 0x09,
         0x0A},
        {"first occurrence wins",
         image(0x30, 0,
               {{0x08, bytes({0x43, 0x49, 0x52, 0xDE, 0x10, 0x0B, 0x0C})},
                {0x20, pcir + bytes({0x0D, 0x0E})}}),
         0x0B, 0x0C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        romtest::writeFile(in, c.input);
        romtest::writeFile(mod, patternedMod(40000));
        ToolResult result = run();
        EXPECT_EQ(result.out, kDone);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(romtest::readFile(mod), patched(patternedMod(40000), c.low, c.high, ':'));
    }
}

TEST_F(Pcimend, InputThatEndsBeforeTheDeviceIdIsFatal) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes out;
        const char* location;
        int writtenAt38; // the device ID's low byte when it could still be moved, else -1
    };
    // Every case stops with code 415 and exit status 42, the location showing which read ran
    // short. The modfile stays untouched except in the last case, where the low device byte was
    // already written at 38 before the high byte's read failed. The 7-byte case prints the warning
    // because its full vendor ID was read.
    const Case cases[] = {
        {"empty", Bytes(), "", "12", -1},
        {"no CIR at all",
         image(0x40, 0, {{0x10, bytes({0x43, 0x49, 0x53})}, {0x20, bytes({0x50, 0x43, 0x49})}}), "",
         "12", -1},
        {"ends after C", image(0x10, 0, {{0x0F, bytes({0x43})}}), "", "13", -1},
        {"ends after C I", image(0x10, 0, {{0x0E, bytes({0x43, 0x49})}}), "", "16", -1},
        {"PCIR at offset 0 only", bytes({0x50, 0x43, 0x49, 0x52, 0xDE, 0x10, 0x50, 0x02, 0x00}), "",
         "12", -1},
        {"6 bytes: vendor ID cut", bytes({0x00, 0x00, 0x43, 0x49, 0x52, 0xDE}), "", "1a", -1},
        {"7 bytes, other vendor", bytes({0x00, 0x00, 0x43, 0x49, 0x52, 0x34, 0x12}), kWarning, "1d",
         -1},
        {"8 bytes: device ID cut", bytes({0x00, 0x00, 0x43, 0x49, 0x52, 0xDE, 0x10, 0x50}), "",
         "1f", 0x50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        romtest::writeFile(in, c.input);
        romtest::writeFile(mod, patternedMod(40000));
        ToolResult result = run();
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, fatalLine(readFailure(in), 415, c.location));
        EXPECT_EQ(result.exitCode, 42);
        Bytes expected = patternedMod(40000);
        if (c.writtenAt38 >= 0) {
            expected[38] = static_cast<char>(c.writtenAt38);
        }
        EXPECT_EQ(romtest::readFile(mod), expected);
    }
}

TEST_F(Pcimend, OtherVendorsAreWarnedAboutAndPatchedAlike) {
    struct Case {
        int low, high;
        bool warned;
    };
    // Only DE 10 in that order passes silently; swapped or other IDs print the warning, yet the
    // modfile gets the same three bytes.
    const Case cases[] = {{0xDE, 0x10, false}, {0x10, 0xDE, true}, {0x86, 0x80, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.low << " " << c.high);
        romtest::writeFile(in, romWith(c.low, c.high, 0x50, 0x02));
        romtest::writeFile(mod, patternedMod(40000));
        ToolResult result = run();
        EXPECT_EQ(result.out, c.warned ? kWarning + kDone : kDone);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(romtest::readFile(mod), patched(patternedMod(40000), 0x50, 0x02, '6'));
    }
}

TEST_F(Pcimend, ModfileGrowsToTheModelCharacterAndKeepsAnyLongerLength) {
    // Growth from empty, from a file ending before offset 38, and a file already longer than
    // 29,758 bytes, which keeps its size.
    const Bytes originals[] = {Bytes(), Bytes(20, '\xFF'), patternedMod(40000)};
    for (const Bytes& original : originals) {
        SCOPED_TRACE(original.size());
        romtest::writeFile(in, romWith(0xDE, 0x10, 0x53, 0x02));
        romtest::writeFile(mod, original);
        ToolResult result = run();
        EXPECT_EQ(result.out, kDone);
        EXPECT_EQ(result.exitCode, 0);
        Bytes after = romtest::readFile(mod);
        EXPECT_EQ(after.size(), std::max<std::size_t>(original.size(), 29758));
        EXPECT_EQ(after, patched(original, 0x53, 0x02, '2'));
    }
}

TEST_F(Pcimend, ModfileThatCannotBeOpenedIsReportedBeforeAnyWork) {
    // The vendor is not Nvidia: a warning would show that the input was searched.
    romtest::writeFile(in, romWith(0x00, 0x00, 0x50, 0x02));
    // No modfile exists: the open fails with code 442 at location 11, standard output stays empty
    // and no file is created.
    ToolResult missing = run();
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, fatalLine("cannot open file `" + mod + "' for reading (" +
                                         std::strerror(ENOENT) + ")",
                                     442, "11"));
    EXPECT_EQ(missing.exitCode, 42);
    EXPECT_FALSE(romtest::fileExists(mod));

    std::string folder = dir / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ToolRun run = runOf();
    // A trailing slash makes the modfile path name a folder, which is reported with code 401
    // instead.
    run.args[2] = folder + "/";
    ToolResult directory = romtest::runTool(romtest::kPcimend, run);
    EXPECT_EQ(directory.out, "");
    EXPECT_EQ(directory.err, fatalLine("cannot open directory `" + folder + "'", 401, "11"));
    EXPECT_EQ(directory.exitCode, 42);
}

TEST_F(Pcimend, ReadOnlyModfileIsFatalAndUnchanged) {
    romtest::writeFile(in, romWith(0x00, 0x00, 0x50, 0x02));
    romtest::writeFile(mod, patternedMod(40000), 0444);
    ToolRun run = runOf();
    // Unprivileged so the 0444 mode is enforced on the tool. No open error is expected; the
    // failure comes at writing, with EBADF, after the warning, and leaves the file as it was.
    run.unprivileged = true;
    ToolResult result = romtest::runTool(romtest::kPcimend, run);
    EXPECT_EQ(result.out, kWarning);
    EXPECT_EQ(result.err,
              fatalLine("error when writing to file `" + mod + "' (" + std::strerror(EBADF) + ")",
                        466, "1e"));
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(romtest::readFile(mod), patternedMod(40000));
}

TEST_F(Pcimend, ReadOnlyInfileIsEnough) {
    // The input is only read: mode 0444 on it does not stop a complete run.
    romtest::writeFile(in, romWith(0xDE, 0x10, 0x51, 0x02), 0444);
    romtest::writeFile(mod, patternedMod(40000), 0666);
    ToolRun run = runOf();
    run.unprivileged = true;
    ToolResult result = romtest::runTool(romtest::kPcimend, run);
    EXPECT_EQ(result.out, kDone);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(romtest::readFile(mod), patched(patternedMod(40000), 0x51, 0x02, '4'));
}

TEST_F(Pcimend, InfileThatCannotBeOpenedIsFatalAndModfileIsLeftAlone) {
    romtest::writeFile(mod, patternedMod(40000));
    // The input is opened before the modfile: when it is missing (code 442, location 10) or a
    // folder (code 401), the existing modfile stays unchanged.
    ToolResult missing = run();
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              fatalLine("cannot open file `" + in + "' for reading (" + std::strerror(ENOENT) + ")",
                        442, "10"));
    EXPECT_EQ(missing.exitCode, 42);
    EXPECT_EQ(romtest::readFile(mod), patternedMod(40000));

    ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
    ToolRun run = runOf();
    // Points the modfile path at a file that does not exist, to show it is never created when the
    // input fails.
    run.args[2] = dir / "absent.rom";
    ToolResult directory = romtest::runTool(romtest::kPcimend, run);
    EXPECT_EQ(directory.out, "");
    EXPECT_EQ(directory.err, fatalLine("cannot open directory `" + in + "'", 401, "10"));
    EXPECT_EQ(directory.exitCode, 42);
    EXPECT_FALSE(romtest::fileExists(dir / "absent.rom"));
}

TEST_F(Pcimend, WarningThatCannotBeWrittenIsFatalBeforeModfileIsTouched) {
    romtest::writeFile(in, romWith(0x00, 0x00, 0x50, 0x02));
    romtest::writeFile(mod, patternedMod(40000));
    ToolRun run = runOf();
    // With standard output closed, printing the warning fails with EBADF at location 1b before any
    // byte of the modfile is written.
    run.output = ToolRun::Output::Closed;
    ToolResult result = romtest::runTool(romtest::kPcimend, run);
    EXPECT_EQ(result.err,
              fatalLine(std::string("error when writing to Output (") + std::strerror(EBADF) + ")",
                        466, "1b"));
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(romtest::readFile(mod), patternedMod(40000));
}

TEST_F(Pcimend, CompletionLineThatCannotBeWrittenIsFatal) {
    struct Case {
        ToolRun::Output output;
        std::string report;
    };
    // The completion line is written after all three bytes, so the modfile is fully patched
    // although the run fails at location 21; a closed output reports EBADF, while the DevFull
    // output's report carries no error text.
    const Case cases[] = {
        {ToolRun::Output::Closed,
         std::string("error when writing to Output (") + std::strerror(EBADF) + ")"},
        {ToolRun::Output::DevFull, "error when writing to Output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        romtest::writeFile(in, romWith(0xDE, 0x10, 0x50, 0x02));
        romtest::writeFile(mod, patternedMod(40000));
        ToolRun run = runOf();
        run.output = c.output;
        ToolResult result = romtest::runTool(romtest::kPcimend, run);
        EXPECT_EQ(result.err, fatalLine(c.report, 466, "21"));
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(romtest::readFile(mod), patched(patternedMod(40000), 0x50, 0x02, '6'));
    }
}

// Lets writes reach offset 29757 but no further, for the tool started while it is in place;
// the file-size signal is ignored so the write fails with EFBIG instead of ending the tool.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered, so the hard limit still allows restoring it; the limit
        // and the ignored SIGXFSZ are both inherited by the tool it starts.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
        // Keeps the previous handler so the destructor can put it back.
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }
    // Not copyable, so the saved limit and handler are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
};

TEST_F(Pcimend, ModelCharacterThatCannotBeWrittenIsFatal) {
    romtest::writeFile(in, romWith(0x00, 0x00, 0x50, 0x02));
    romtest::writeFile(mod, patternedMod(40000));
    ToolResult result;
    {
        // The inner block ends the limit before the modfile is read back and before later tests
        // write files.
        FileSizeLimit limit(kModelOffset);
        result = run();
    }
    EXPECT_EQ(result.out, kWarning);
    EXPECT_EQ(result.err,
              fatalLine("error when writing to file `" + mod + "' (" + std::strerror(EFBIG) + ")",
                        466, "21"));
    EXPECT_EQ(result.exitCode, 42);
    // Bytes 38 and 39 lie under the limit and are written; only the model character at 29757 is
    // refused, so it keeps its pattern value.
    Bytes expected = patternedMod(40000);
    expected[38] = 0x50;
    expected[39] = 0x02;
    EXPECT_EQ(romtest::readFile(mod), expected);
}

} // namespace
