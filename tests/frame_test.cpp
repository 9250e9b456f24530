// The frame every tool shares, seen from outside: usage lines, exit statuses, the fatal line.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "testsupport.h"

using romtest::runTool;
using romtest::ToolRun;

namespace {

struct Tool {
    const char* executable;
    const char* name;
    const char* usage;
    int argumentCount;
};

const Tool kTools[] = {
    {romtest::kImgforge, "Imgforge", "usage Imgforge infile ROMfile outfile\n", 3},
    {romtest::kImgsplice, "Imgsplice", "usage Imgsplice infile insertfile outfile markin markout\n",
     5},
    {romtest::kTokwrap, "Tokwrap", "usage Tokwrap infile outfile\n", 2},
    {romtest::kPcimend, "Pcimend", "usage Pcimend infile modfile\n", 2},
};

// A run that did nothing must not pass for a success: the usage line ends with exit status 2.
TEST(Frame, WrongArgumentCountsGiveTheUsageLineExit2AndOpenNothing) {
    romtest::TempDir dir;
    for (const Tool& tool : kTools) {
        for (int count = 0; count <= 6; ++count) {
            if (count == tool.argumentCount) {
                continue;
            }
            std::vector<std::string> args{"some/other/name"};
            for (int i = 0; i < count; ++i) {
                args.push_back(dir / ("f" + std::to_string(i)));
            }
            romtest::ToolResult result = runTool(tool.executable, args);
            EXPECT_EQ(result.out, tool.usage) << tool.name << " with " << count;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.exitCode, 2);
        }
    }
    EXPECT_FALSE(romtest::fileExists(dir / "f0"));
    EXPECT_FALSE(romtest::fileExists(dir / "f1"));
    EXPECT_FALSE(romtest::fileExists(dir / "f2"));
}

TEST(Frame, UsageLineOnAClosedStandardOutputIsFatal) {
    const std::string system = std::strerror(EBADF);
    for (const Tool& tool : kTools) {
        ToolRun run;
        run.args = {"/opt/tools/" + std::string(tool.name)};
        run.output = ToolRun::Output::Closed;
        romtest::ToolResult result = runTool(tool.executable, run);
        EXPECT_EQ(result.err, "/opt/tools/" + std::string(tool.name) +
                                  ": error when writing to Output (" + system +
                                  ") (error #466 at 1)\n");
        EXPECT_EQ(result.exitCode, 42);
    }
}

TEST(Frame, UsageLineOnAFullDeviceIsFatalWithoutSystemText) {
    for (const Tool& tool : kTools) {
        ToolRun run;
        run.args = {tool.name, "one"};
        run.output = ToolRun::Output::DevFull;
        romtest::ToolResult result = runTool(tool.executable, run);
        EXPECT_EQ(result.err,
                  std::string(tool.name) + ": error when writing to Output (error #466 at 1)\n");
        EXPECT_EQ(result.exitCode, 42);
    }
}

TEST(Frame, EmptyProgramNameStartsTheLineWithColon) {
    ToolRun run;
    run.args = {""};
    run.output = ToolRun::Output::Closed;
    romtest::ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.err.rfind(": error when writing to Output (", 0), 0u) << result.err;
    EXPECT_EQ(result.exitCode, 42);
}

} // namespace

namespace {

// Standard output named otherwise is still one of the run's files: a message written to it
// would land inside that file.
TEST(Frame, MessagesNeverLandInAFileOnStandardOutput) {
    romtest::TempDir dir;
    const romtest::Bytes fragment =
        romtest::bytes({0x12, 0x03, 'a', 'b', 'c', 0x01, 0x15, 0x01, 0x12});
    romtest::writeFile(dir / "in", "abc");

    romtest::writeFile(dir / "out", "");
    ToolRun run;
    run.args = {"Tokwrap", dir / "in", "/dev/stdout"};
    run.output = ToolRun::Output::File;
    run.stdoutPath = dir / "out";
    romtest::ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(romtest::readFile(dir / "out"), fragment);

    run.args = {"Tokwrap", dir / "in", dir / "out"};
    run.output = ToolRun::Output::Append;
    result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(romtest::readFile(dir / "out"), fragment);

    // A modfile patched in place, with standard output appended to it.
    romtest::writeFile(
        dir / "pci",
        romtest::image(16, 0, {{2, romtest::bytes({'C', 'I', 'R', 0x02, 0x10, 0x50, 0x02})}}));
    romtest::writeFile(dir / "mod", romtest::Bytes(40000, '\x55'));
    run.args = {"Pcimend", dir / "pci", dir / "mod"};
    run.stdoutPath = dir / "mod";
    result = runTool(romtest::kPcimend, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    romtest::Bytes expected(40000, '\x55');
    expected[38] = 0x50;
    expected[39] = 0x02;
    expected[29757] = '6';
    EXPECT_EQ(romtest::readFile(dir / "mod"), expected); // neither warning nor "Done!" in it
}

// Input and output that are one file are refused whatever kind of file it is: on a device
// nothing is truncated, but the output would be written over input not read yet.
TEST(Frame, AnInputIsNeverTheOutputWhateverItsKind) {
    romtest::ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", "/dev/null", "/dev/null"});
    EXPECT_EQ(result.err, "Tokwrap: cannot open file `/dev/null' for writing (same file as an "
                          "input) (error #443 at 12)\n");
    EXPECT_EQ(result.exitCode, 42);
}

} // namespace

namespace {

// Imgforge and Imgsplice write at absolute offsets: on a standard output that already holds
// bytes before its offset they would write over them, and on one open for appending every
// write would land at the end, so they refuse it before writing any. Tokwrap only appends, and
// goes on after what the stream holds.
TEST(Frame, OutputOnStandardOutputMustStartAtItsOffsetZero) {
    romtest::TempDir dir;
    romtest::writeFile(dir / "in", romtest::Bytes(600, '\x01'));
    romtest::writeFile(dir / "part", "");
    struct Case {
        const char* executable;
        std::vector<std::string> args;
        ToolRun::Output output; // File: standing at offset 6
        const char* report;     // null: the run completes
    };
    const Case cases[] = {
        {romtest::kImgforge,
         {"Imgforge", dir / "in", dir / "in", "-"},
         ToolRun::Output::File,
         "Imgforge: `SeekUpdate' failed on file `-' (standard output not at its start) "
         "(error #431 at 1d)\n"},
        {romtest::kImgsplice,
         {"Imgsplice", dir / "in", dir / "part", "-", "100", "200"},
         ToolRun::Output::File,
         "Imgsplice: `SeekUpdate' failed on file `-' (standard output not at its start) "
         "(error #431 at 2a)\n"},
        {romtest::kImgsplice,
         {"Imgsplice", dir / "in", dir / "part", "", "100", "200"},
         ToolRun::Output::File,
         "Imgsplice: `SeekUpdate' failed on file `' (standard output not at its start) "
         "(error #431 at 2a)\n"},
        {romtest::kImgforge,
         {"Imgforge", dir / "in", dir / "in", "-"},
         ToolRun::Output::Append,
         "Imgforge: `SeekUpdate' failed on file `-' (stream open for appending only) "
         "(error #431 at 1d)\n"},
        {romtest::kImgsplice,
         {"Imgsplice", dir / "in", dir / "part", "-", "100", "200"},
         ToolRun::Output::Append,
         "Imgsplice: `SeekUpdate' failed on file `-' (stream open for appending only) "
         "(error #431 at 2a)\n"},
        {romtest::kTokwrap, {"Tokwrap", dir / "part", "-"}, ToolRun::Output::File, nullptr},
        {romtest::kTokwrap, {"Tokwrap", dir / "part", "-"}, ToolRun::Output::Append, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report != nullptr ? c.report : c.args[0]);
        romtest::writeFile(dir / "stream", "header");
        ToolRun run;
        run.args = c.args;
        run.output = c.output;
        run.stdoutPath = dir / "stream";
        run.stdoutOffset = c.output == ToolRun::Output::File ? 6 : 0;
        romtest::ToolResult result = runTool(c.executable, run);
        if (c.report != nullptr) {
            EXPECT_EQ(result.err, c.report);
            EXPECT_EQ(result.exitCode, 42);
            EXPECT_EQ(romtest::readFile(dir / "stream"), "header");
        } else {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_EQ(romtest::readFile(dir / "stream"),
                      "header" + romtest::bytes({0x12, 0x00, 0x01, 0x15, 0x01, 0x12}));
        }
    }
}

} // namespace
