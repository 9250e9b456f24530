// Tokwrap run as a process: the fragment's bytes, the standard streams and every fatal ending.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "testsupport.h"

using romtest::Bytes;
using romtest::bytes;
using romtest::fileExists;
using romtest::readFile;
using romtest::runTool;
using romtest::TempDir;
using romtest::ToolResult;
using romtest::ToolRun;
using romtest::writeFile;

namespace {

// The completion line a successful run prints on standard output. The failure tests expect
// standard output to stay empty instead.
const Bytes kDone = "Tokenizing done!\n";

// Input bytes that differ from chunk to chunk (252 is no multiple of 256) and include the
// token values themselves, so misplaced or reordered bytes show.
Bytes pattern(std::size_t length) {
    // The buffer is sized first and then filled by index, so every byte is set exactly once.
    Bytes result(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // 131 is odd, so i maps to distinct values across any 256 consecutive positions. For
        // example, i = 0 gives 7, 1 gives 138 and 2 gives 269 & 0xFF = 13.
        result[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return result;
}

// The fragment as its layout describes it: every full 252-byte string with b(") and
// encode-bytes, encode+ from the second one on, then the tail string, always closed by encode+.
Bytes expectedFragment(const Bytes& input) {
    const Bytes encodeBytes = bytes({0x01, 0x15});
    const Bytes encodePlus = bytes({0x01, 0x12});
    Bytes fragment;
    // The count of full 252-byte strings. For 600 bytes this is 2, and the tail keeps the
    // remaining 96 bytes (0x60).
    std::size_t full = input.size() / 252;
    for (std::size_t k = 0; k < full; ++k) {
        fragment += bytes({0x12, 0xFC}) + input.substr(k * 252, 252) + encodeBytes;
        // The first array is the base, so only later chunks are joined onto it with encode+.
        if (k > 0) {
            fragment += encodePlus;
        }
    }
    Bytes tail = input.substr(full * 252);
    // The tail opening is written even for an empty tail, as for 504 bytes, which gives 0x12 0x00.
    // The tail is always shorter than 252, so its length fits the count byte.
    fragment += bytes({0x12, static_cast<int>(tail.size())}) + tail + encodeBytes + encodePlus;
    return fragment;
}

// One input together with the fragment size and, for the small inputs, the literal bytes it must
// produce.
struct LayoutCase {
    Bytes input;
    // The size is checked on its own so that a length mismatch is reported plainly before the
    // larger byte comparison.
    std::size_t outputLength;
    Bytes exact; // the whole fragment spelled out, for the small cases; empty otherwise
};

TEST(Tokwrap, WrapsInputsOfEverySizeIntoTheFragment) {
    // Each full chunk costs 256 bytes, and every chunk after the first adds 2 for encode+. The
    // tail costs its length plus 6. For 65536 bytes that is 260 chunks and a 16-byte tail: 66560 +
    // 518 + 22 = 67100.
    const LayoutCase cases[] = {
        {"", 6, bytes({0x12, 0x00, 0x01, 0x15, 0x01, 0x12})},
        {"abc", 9, bytes({0x12, 0x03, 'a', 'b', 'c', 0x01, 0x15, 0x01, 0x12})},
        {pattern(251), 257, bytes({0x12, 0xFB}) + pattern(251) + bytes({0x01, 0x15, 0x01, 0x12})},
        {pattern(252), 262,
         bytes({0x12, 0xFC}) + pattern(252) +
             bytes({0x01, 0x15, 0x12, 0x00, 0x01, 0x15, 0x01, 0x12})},
        {pattern(253), 263,
         bytes({0x12, 0xFC}) + pattern(252) + bytes({0x01, 0x15, 0x12, 0x01}) +
             pattern(253).substr(252) + bytes({0x01, 0x15, 0x01, 0x12})},
        {pattern(504), 520, ""},
        {pattern(600), 616,
         bytes({0x12, 0xFC}) + pattern(600).substr(0, 252) + bytes({0x01, 0x15, 0x12, 0xFC}) +
             pattern(600).substr(252, 252) + bytes({0x01, 0x15, 0x01, 0x12, 0x12, 0x60}) +
             pattern(600).substr(504) + bytes({0x01, 0x15, 0x01, 0x12})},
        {pattern(65536), 67100, ""},
    };
    TempDir dir;
    for (const LayoutCase& c : cases) {
        // Labels any failure with the input size, since all the cases share one loop.
        SCOPED_TRACE(c.input.size());
        writeFile(dir / "in", c.input);
        ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", dir / "in", dir / "out"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, kDone);
        EXPECT_EQ(result.err, "");
        Bytes output = readFile(dir / "out");
        EXPECT_EQ(output.size(), c.outputLength);
        // The model is compared on every case. The exact bytes below pin the model itself down for
        // the small sizes.
        EXPECT_EQ(output, expectedFragment(c.input));
        if (!c.exact.empty()) {
            EXPECT_EQ(output, c.exact);
        }
        // The run must leave its input untouched.
        EXPECT_EQ(readFile(dir / "in"), c.input);
    }
}

TEST(Tokwrap, ExistingOutfileIsTruncated) {
    TempDir dir;
    writeFile(dir / "in", "abc");
    // A 5000-byte outfile is far longer than the 9-byte fragment, so any bytes left over from it
    // would show after the run.
    writeFile(dir / "out", pattern(5000));
    ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", dir / "in", dir / "out"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(dir / "out"), expectedFragment("abc"));
}

TEST(Tokwrap, OutfileDashPutsTheFragmentAloneOnStandardOutput) {
    TempDir dir;
    writeFile(dir / "in", pattern(600));
    // With "-" the fragment goes to standard output. The exact equality below also proves that no
    // completion line follows it there.
    ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", dir / "in", "-"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expectedFragment(pattern(600)));
}

TEST(Tokwrap, InfileDashReadsARegularFileOnStandardInput) {
    TempDir dir;
    writeFile(dir / "in", pattern(700));
    ToolRun run;
    run.args = {"Tokwrap", "-", dir / "out"};
    // Standard input is attached to a regular file, so its size can be taken, unlike the pipe in
    // the next test.
    run.input = ToolRun::Input::File;
    run.stdinPath = dir / "in";
    ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kDone);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(dir / "out"), expectedFragment(pattern(700)));
}

TEST(Tokwrap, InfileDashOnAPipeHasNoSize) {
    TempDir dir;
    ToolRun run;
    run.args = {"Tokwrap", "-", dir / "out"};
    // Data reaches standard input through a pipe, whose size cannot be taken, so the run stops
    // with ESPIPE at check 11.
    run.input = ToolRun::Input::Data;
    run.stdinData = "abc";
    ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Tokwrap: cannot get the size of file `-' (" +
                              std::string(std::strerror(ESPIPE)) + ") (error #446 at 11)\n");
    // The size check comes before the outfile is created, so nothing appears at that path.
    EXPECT_FALSE(fileExists(dir / "out"));
}

// An infile that cannot be opened ends the run before outfile is created or touched.
TEST(Tokwrap, UnopenableInfileIsFatalAndLeavesOutfileAlone) {
    struct Case {
        const char* what;
        std::string infile;
        bool unprivileged;
        std::string err;
    };
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    // Mode 0000 makes the file unreadable. That case runs unprivileged because a privileged user
    // could still open it.
    writeFile(dir / "secret", "abc", 0000);
    const Case cases[] = {
        {"missing", dir / "nothing", false,
         "Tokwrap: cannot open file `" + dir / "nothing" + "' for reading (" +
             std::strerror(ENOENT) + ") (error #442 at 10)\n"},
        {"directory", dir / "folder/", false,
         "Tokwrap: cannot open directory `" + dir / "folder" + "' (error #401 at 10)\n"},
        {"unreadable", dir / "secret", true,
         "Tokwrap: cannot open file `" + dir / "secret" + "' for reading (" +
             std::strerror(EACCES) + ") (error #442 at 10)\n"},
    };
    for (const Case& c : cases) {
        // Each case runs once with no outfile and once with an existing one, whose content must
        // survive the run.
        for (bool outfileExists : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (outfileExists ? ", outfile exists" : ""));
            ::unlink((dir / "out").c_str());
            if (outfileExists) {
                writeFile(dir / "out", "keep me", 0666);
            }
            ToolRun run;
            run.args = {"Tokwrap", c.infile, dir / "out"};
            run.unprivileged = c.unprivileged;
            ToolResult result = runTool(romtest::kTokwrap, run);
            EXPECT_EQ(result.exitCode, 42);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.err);
            if (outfileExists) {
                EXPECT_EQ(readFile(dir / "out"), "keep me");
            } else {
                EXPECT_FALSE(fileExists(dir / "out"));
            }
        }
    }
}

// Creating outfile must never empty the input it is about to read.
TEST(Tokwrap, OutfileNamingTheInputIsRefused) {
    TempDir dir;
    const Bytes input = pattern(600);
    writeFile(dir / "in", input);
    // A hard link reaches the same file under another name, so comparing paths alone would not
    // catch it.
    ASSERT_EQ(::link((dir / "in").c_str(), (dir / "alias").c_str()), 0);
    // Check 12 fails here, before check 13 could create or truncate the outfile.
    const std::string sameFile = " (same file as an input) (error #443 at 12)\n";
    struct Case {
        const char* what;
        std::string outfile;
        bool stdoutOnInput;
        std::string err;
    };
    const Case cases[] = {
        {"same path", dir / "in", false,
         "Tokwrap: cannot open file `" + dir / "in" + "' for writing" + sameFile},
        {"hard link", dir / "alias", false,
         "Tokwrap: cannot open file `" + dir / "alias" + "' for writing" + sameFile},
        {"standard output on the input", "-", true,
         "Tokwrap: cannot open file `-' for writing" + sameFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run;
        run.args = {"Tokwrap", dir / "in", c.outfile};
        // Outfile is "-" while standard output is opened on the input file itself.
        if (c.stdoutOnInput) {
            run.output = ToolRun::Output::File;
            run.stdoutPath = dir / "in";
        }
        ToolResult result = runTool(romtest::kTokwrap, run);
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        // The input keeps all 600 bytes in every case, which proves the refusal comes before any
        // truncation.
        EXPECT_EQ(readFile(dir / "in"), input);
    }
}

TEST(Tokwrap, OutfileThatIsADirectoryIsFatal) {
    TempDir dir;
    writeFile(dir / "in", "abc");
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", dir / "in", dir / "out"});
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(result.out, "");
    // The directory passes the same-file check at 12 and fails only on creation at 13.
    EXPECT_EQ(result.err,
              "Tokwrap: cannot open directory `" + dir / "out" + "' (error #401 at 13)\n");
}

// The first write decides: a full chunk's opening is as fatal as the tail's.
TEST(Tokwrap, WriteFailureOnAFullDeviceIsFatal) {
    struct Case {
        std::size_t inputSize;
        const char* location;
    };
    // A 252-byte input first writes a full chunk's opening, at check 14. A 3-byte input has no
    // full chunk, so its first write is the tail opening, at check 19.
    const Case cases[] = {{252, "14"}, {3, "19"}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputSize);
        writeFile(dir / "in", pattern(c.inputSize));
        // Every write to /dev/full fails, so the first write ends the run.
        ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", dir / "in", "/dev/full"});
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Tokwrap: error when writing to file `/dev/full' (error #466 at " +
                                  std::string(c.location) + ")\n");
    }
}

TEST(Tokwrap, RefusedCompletionLineIsFatalAfterTheWholeFragment) {
    TempDir dir;
    writeFile(dir / "in", pattern(300));
    ToolRun run;
    run.args = {"Tokwrap", dir / "in", dir / "out"};
    // With standard output closed, only the completion line at check 1e can fail, and it fails
    // with EBADF.
    run.output = ToolRun::Output::Closed;
    ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(result.err, "Tokwrap: error when writing to Output (" +
                              std::string(std::strerror(EBADF)) + ") (error #466 at 1e)\n");
    // The outfile already holds the whole fragment, because the completion line is the last thing
    // written.
    EXPECT_EQ(readFile(dir / "out"), expectedFragment(pattern(300)));
}

} // namespace
