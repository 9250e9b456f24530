// Imgsplice run as a process: the splice, the rewritten lengths and padding, and its failures.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "testsupport.h"

using romtest::bytes;
using romtest::Bytes;
using romtest::runTool;
using romtest::ToolResult;
using romtest::ToolRun;

namespace {

// Bytes that differ from their neighbours, so that a splice one byte off shows.
Bytes noise(std::size_t length, std::uint32_t seed) {
    Bytes data(length, '\0');
    for (char& byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return data;
}

// An image whose FCode program of `fcodeLength` bytes starts at 64. Byte 49 is not zero, so
// that the rewritten high byte of the image length shows; the bytes after the program are
// not zero, so that a copy past the program shows.
Bytes romImage(std::size_t length, std::uint32_t fcodeLength) {
    Bytes data = noise(length, 1);
    data[49] = 0x7F;
    if (64 + fcodeLength < length) {
        data[64 + fcodeLength] = 0x5A;
    }
    data.replace(69, 3,
                 romtest::bytes({static_cast<int>(fcodeLength >> 16),
                                 static_cast<int>((fcodeLength >> 8) & 0xFF),
                                 static_cast<int>(fcodeLength & 0xFF)}));
    return data;
}

struct Piece {
    enum Source { In, Insert, Zeros } source;
    std::size_t offset; // in the source; unused for Zeros
    std::size_t count;
};

Bytes assemble(const Bytes& in, const Bytes& insert, const std::vector<Piece>& pieces) {
    Bytes result;
    for (const Piece& piece : pieces) {
        switch (piece.source) {
        case Piece::In:
            result += in.substr(piece.offset, piece.count);
            break;
        case Piece::Insert:
            result += insert.substr(piece.offset, piece.count);
            break;
        case Piece::Zeros:
            result += Bytes(piece.count, '\0');
            break;
        }
    }
    return result;
}

// Compares long byte strings, naming the length or the first offset that differs.
testing::AssertionResult sameBytes(const Bytes& actual, const Bytes& expected) {
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << "length " << actual.size() << ", expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            return testing::AssertionFailure() << "offset " << i << " holds " << (actual[i] & 0xFF)
                                               << ", expected " << (expected[i] & 0xFF);
        }
    }
    return testing::AssertionSuccess();
}

class Splice : public testing::Test {
  protected:
    ToolResult run(const std::string& markin, const std::string& markout) {
        return runTool(romtest::kImgsplice, {"Imgsplice", in, insert, out, markin, markout});
    }
    std::string fatal(const std::string& text) { return "Imgsplice: " + text + "\n"; }

    romtest::TempDir dir;
    const std::string in = dir / "old.img";
    const std::string insert = dir / "part.dat";
    const std::string out = dir / "new.img";
};

struct WorkedRun {
    const char* name;
    std::size_t inLength;
    std::uint32_t fcodeLength;
    const char* markin;
    const char* markout;
    std::size_t insertLength;
    Bytes imageLength; // output bytes 48 and 49
    Bytes newLength;   // output bytes 69 to 71
    std::vector<Piece> pieces;
};

// clang-format off
const WorkedRun kWorkedRuns[] = {
    // The usual input: 4,608 bytes, a program of 4,032 bytes at 64..4095, marks 256 and 512.
    {"growth", 4608, 4032, "100", "200", 384,
     romtest::bytes({9, 0}), romtest::bytes({0x00, 0x10, 0x40}),
     {{Piece::In, 0, 256}, {Piece::Insert, 0, 384}, {Piece::In, 512, 3584},
      {Piece::Zeros, 0, 384}}},
    {"shrinking", 4608, 4032, "100", "200", 0,
     romtest::bytes({8, 0}), romtest::bytes({0x00, 0x0E, 0xC0}),
     {{Piece::In, 0, 256}, {Piece::In, 512, 3584}, {Piece::Zeros, 0, 256}}},
    // Pure insertions, inside the program and at its very end.
    {"insertion", 4608, 4032, "100", "100", 384,
     romtest::bytes({9, 0}), romtest::bytes({0x00, 0x11, 0x40}),
     {{Piece::In, 0, 256}, {Piece::Insert, 0, 384}, {Piece::In, 256, 3840},
      {Piece::Zeros, 0, 128}}},
    {"insertion at the end of the program", 4608, 4032, "1000", "1000", 384,
     romtest::bytes({9, 0}), romtest::bytes({0x00, 0x11, 0x40}),
     {{Piece::In, 0, 4096}, {Piece::Insert, 0, 384}, {Piece::Zeros, 0, 128}}},
    {"exactly eight blocks", 4608, 4032, "100", "100", 0,
     romtest::bytes({8, 0}), romtest::bytes({0x00, 0x0F, 0xC0}),
     {{Piece::In, 0, 4096}}},
    {"input ending with the program", 4096, 4032, "100", "100", 0,
     romtest::bytes({8, 0}), romtest::bytes({0x00, 0x0F, 0xC0}),
     {{Piece::In, 0, 4096}}},
    // The boundaries of a range of the program: from its first byte, and to its last.
    {"markin at the start of the program", 4608, 4032, "48", "100", 0,
     romtest::bytes({8, 0}), romtest::bytes({0x00, 0x0F, 0x08}),
     {{Piece::In, 0, 72}, {Piece::In, 256, 3840}, {Piece::Zeros, 0, 184}}},
    {"markout at the end of the program", 4608, 4032, "100", "1000", 384,
     romtest::bytes({2, 0}), romtest::bytes({0x00, 0x02, 0x40}),
     {{Piece::In, 0, 256}, {Piece::Insert, 0, 384}, {Piece::Zeros, 0, 384}}},
    // 64 + 130,496 bytes fill 255 blocks exactly; one byte more needs a 256th block.
    {"255 blocks", 140000, 130496, "100", "100", 0,
     romtest::bytes({0xFF, 0}), romtest::bytes({0x01, 0xFD, 0xC0}),
     {{Piece::In, 0, 130560}}},
    {"256 blocks", 140000, 130497, "100", "100", 0,
     romtest::bytes({0, 1}), romtest::bytes({0x01, 0xFD, 0xC1}),
     {{Piece::In, 0, 130561}, {Piece::Zeros, 0, 511}}},
};
// clang-format on

TEST_F(Splice, WorkedRunsGiveTheDeclaredLengthsAndBytes) {
    for (const WorkedRun& worked : kWorkedRuns) {
        SCOPED_TRACE(worked.name);
        const Bytes input = romImage(worked.inLength, worked.fcodeLength);
        const Bytes part = noise(worked.insertLength, 2);
        romtest::writeFile(in, input);
        romtest::writeFile(insert, part);

        ToolResult result = run(worked.markin, worked.markout);
        EXPECT_EQ(result.out, "Processing done!\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);

        const Bytes output = romtest::readFile(out);
        ASSERT_GE(output.size(), 72u);
        EXPECT_EQ(output.substr(48, 2), worked.imageLength);
        EXPECT_EQ(output.substr(69, 3), worked.newLength);
        Bytes expected = assemble(input, part, worked.pieces);
        expected.replace(48, 2, worked.imageLength);
        expected.replace(69, 3, worked.newLength);
        EXPECT_TRUE(sameBytes(output, expected));
    }
}

TEST_F(Splice, WholeBlocksForMarksInsideTheProgram) {
    // With marks inside the program the output always ends on the block count it declares.
    const Bytes input = romImage(4608, 4032);
    romtest::writeFile(in, input);
    for (std::size_t insertLength : {0u, 1u, 255u, 256u, 257u, 767u, 768u, 769u}) {
        romtest::writeFile(insert, noise(insertLength, 3));
        ToolResult result = run("100", "200");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Bytes output = romtest::readFile(out);
        const std::size_t blocks =
            static_cast<unsigned char>(output[48]) + 256u * static_cast<unsigned char>(output[49]);
        EXPECT_EQ(output.size(), blocks * 512) << insertLength << " bytes inserted";
        EXPECT_EQ(output.size(), (4096 - 256 + insertLength + 511) / 512 * 512);
    }
}

TEST_F(Splice, InsertFileMayBeTheInputItself) {
    const Bytes input = romImage(4608, 4032);
    romtest::writeFile(in, input);
    ToolResult result = runTool(romtest::kImgsplice, {"Imgsplice", in, in, out, "100", "200"});
    EXPECT_EQ(result.out, "Processing done!\n");
    EXPECT_EQ(result.exitCode, 0);
    // Each is read from its own offset 0: the inserted copy keeps the original header.
    Bytes expected = assemble(input, input,
                              {{Piece::In, 0, 256},
                               {Piece::Insert, 0, 4608},
                               {Piece::In, 512, 3584},
                               {Piece::Zeros, 0, 256}});
    expected.replace(48, 2, romtest::bytes({17, 0}));
    expected.replace(69, 3, romtest::bytes({0x00, 0x20, 0xC0}));
    EXPECT_TRUE(sameBytes(romtest::readFile(out), expected));
}

// Marks outside the program, or a new length that its 24-bit field cannot hold, would give a
// header that declares another image than the bytes after it: the run stops once the header's
// 72 bytes are written.
TEST_F(Splice, MarksOutsideTheProgramOrALengthBeyond24BitsAreFatal) {
    const std::string marksOutside =
        "the marks do not lie within the FCode program of % (error #494 at 1a)";
    const std::string tooLong =
        "the new FCode length does not fit in 24 bits for % (error #492 at 1a)";
    struct Case {
        const char* markin;
        const char* markout;
        std::uint32_t fcodeLength;
        off_t insertSize; // a sparse file
        std::string report;
        Bytes lengthField; // output bytes 69 to 71, written before the check
    };
    const Case cases[] = {
        // markin below the program's body, or far below it
        {"47", "100", 4032, 0, marksOutside, bytes({0x00, 0x0F, 0x07})},
        {"0", "100", 4032, 0, marksOutside, bytes({0x00, 0x0E, 0xC0})},
        // markout below markin
        {"200", "100", 4032, 384, marksOutside, bytes({0x00, 0x12, 0x40})},
        // markout one past the program, or far past it
        {"100", "1001", 4032, 0, marksOutside, bytes({0x00, 0x00, 0xBF})},
        {"48", "7FFFFFFF", 4032, 0, marksOutside, bytes({0x00, 0x10, 0x09})},
        // eight digits from 8 on are negative
        {"80000000", "100", 4032, 0, marksOutside, bytes({0x00, 0x0E, 0xC0})},
        {"80000001", "80000001", 4032, 0, marksOutside, bytes({0x00, 0x0F, 0xC0})},
        // a new length of 2^24, and one that wraps in 32 bits
        {"100", "100", 0xFFFFFF, 1, tooLong, bytes({0x00, 0x00, 0x00})},
        {"100", "200", 4032, (off_t{1} << 31) - 1, tooLong, bytes({0x00, 0x0E, 0xBF})},
        // both at once: the marks come first
        {"47", "100", 4032, off_t{1} << 24, marksOutside, bytes({0x00, 0x0F, 0x07})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.markin) + " " + c.markout);
        Bytes input = romImage(4608, c.fcodeLength);
        romtest::writeFile(in, input);
        romtest::writeFile(insert, "");
        ASSERT_EQ(::truncate(insert.c_str(), c.insertSize), 0);
        ToolResult result = run(c.markin, c.markout);
        std::string report = c.report;
        report.replace(report.find('%'), 1, "file `" + in + "'");
        EXPECT_EQ(result.err, fatal(report));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(romtest::readFile(out), input.substr(0, 69) + c.lengthField);
    }

    // The longest length that fits is accepted: its 32,769 blocks are declared, and the run
    // goes on until the tail runs past the end of this small infile.
    romtest::writeFile(in, romImage(4608, 0xFFFFFF));
    romtest::writeFile(insert, "");
    ToolResult result = run("100", "100");
    EXPECT_EQ(result.err, fatal("cannot read all the data from file `" + in +
                                "' in `BlockRead' (error #415 at 23)"));
    const Bytes output = romtest::readFile(out);
    ASSERT_GE(output.size(), 72u);
    EXPECT_EQ(output.substr(48, 2), romtest::bytes({0x01, 0x80}));
    EXPECT_EQ(output.substr(69, 3), romtest::bytes({0xFF, 0xFF, 0xFF}));
}

// A mark is 1 to 8 hexadecimal digits and nothing else, checked before any file is opened.
TEST_F(Splice, MarksThatAreNotHexadecimalNumbersAreFatalBeforeAnythingIsOpened) {
    struct Case {
        const char* markin;
        const char* markout;
        const char* named; // the argument the report names
    };
    const Case cases[] = {
        {"1O0", "200", "markin `1O0'"},    {"0x100", "200", "markin `0x100'"},
        {"", "200", "markin `'"},          {"+100", "200", "markin `+100'"},
        {" 100", "200", "markin ` 100'"},  {"100000000", "200", "markin `100000000'"},
        {"100", "2OO", "markout `2OO'"},   {"100", "-1", "markout `-1'"},
        {"100", "200h", "markout `200h'"}, {"x", "y", "markin `x'"},
    };
    // Not even a missing infile is looked at first.
    const std::string missing = dir / "missing";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        ToolResult result =
            runTool(romtest::kImgsplice, {"Imgsplice", missing, insert, out, c.markin, c.markout});
        EXPECT_EQ(result.err,
                  fatal(std::string(c.named) +
                        " is not a hexadecimal number of 1 to 8 digits (error #493 at " +
                        (c.named[4] == 'i' ? "28" : "29") + ")"));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_FALSE(romtest::fileExists(out));
    }
}

// An insertfile of 2 GiB or more would have its size wrapped and be spliced in part.
TEST_F(Splice, InsertFileOf2GiBOrMoreIsRefusedBeforeOutfileExists) {
    romtest::writeFile(in, romImage(4608, 4032));
    for (off_t size : {off_t{1} << 31, (off_t{1} << 32) + 10}) {
        SCOPED_TRACE(size);
        romtest::writeFile(insert, "");
        ASSERT_EQ(::truncate(insert.c_str(), size), 0); // sparse: no disk space taken
        ToolResult result = run("100", "200");
        EXPECT_EQ(result.err, fatal("the new FCode length does not fit in 24 bits for file `" +
                                    insert + "' (error #492 at 27)"));
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_FALSE(romtest::fileExists(out));
    }
}

TEST_F(Splice, InputShorterThanItsHeaderIsFatal) {
    romtest::writeFile(insert, "");
    for (std::size_t length : {0u, 50u, 68u, 69u, 71u}) {
        SCOPED_TRACE(length);
        const Bytes input = noise(length, 4);
        romtest::writeFile(in, input);
        ToolResult result = run("100", "200");
        // The header copy ends at 69 bytes; the length read after it.
        const char* at = length < 69 ? "16" : "18";
        EXPECT_EQ(result.err, fatal("cannot read all the data from file `" + in +
                                    "' in `BlockRead' (error #415 at " + at + ")"));
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(romtest::readFile(out), input.substr(0, 69));
    }
}

TEST_F(Splice, InputsThatCannotBeOpenedAreFatalAndCreateNothing) {
    const std::string missing = dir / "missing";
    const std::string locked = dir / "locked";
    romtest::writeFile(in, romImage(4608, 4032));
    romtest::writeFile(insert, "");
    romtest::writeFile(locked, "abc", 0000);
    const std::string absent = std::strerror(ENOENT);
    struct Case {
        std::string infile;
        std::string insertfile;
        bool unprivileged;
        std::string report;
    };
    const Case cases[] = {
        {missing, insert, false,
         "cannot open file `" + missing + "' for reading (" + absent + ") (error #442 at 10)"},
        {dir.path() + "/", insert, false,
         "cannot open directory `" + dir.path() + "' (error #401 at 10)"},
        {in, missing, false,
         "cannot open file `" + missing + "' for reading (" + absent + ") (error #442 at 12)"},
        {in, dir.path(), false, "cannot open directory `" + dir.path() + "' (error #401 at 12)"},
        {in, locked, true,
         "cannot open file `" + locked + "' for reading (" + std::strerror(EACCES) +
             ") (error #442 at 12)"},
    };
    for (const Case& open : cases) {
        SCOPED_TRACE(open.report);
        ToolRun run;
        run.args = {"Imgsplice", open.infile, open.insertfile, out, "100", "200"};
        run.unprivileged = open.unprivileged;
        ToolResult result = runTool(romtest::kImgsplice, run);
        EXPECT_EQ(result.err, fatal(open.report));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_FALSE(romtest::fileExists(out));
    }
}

TEST_F(Splice, OutputNamingAnInputIsRefusedBeforeTruncating) {
    const Bytes input = romImage(4608, 4032);
    const Bytes part = noise(384, 2);
    romtest::writeFile(in, input);
    romtest::writeFile(insert, part);
    const std::string sameAsIn = dir.path() + "/./old.img";
    for (const std::string& target : {in, sameAsIn, insert}) {
        ToolResult result =
            runTool(romtest::kImgsplice, {"Imgsplice", in, insert, target, "100", "200"});
        EXPECT_EQ(result.err, fatal("cannot open file `" + target +
                                    "' for writing (same file as an input) (error #443 at 14)"));
        EXPECT_EQ(result.exitCode, 42);
    }
    // Standard output redirected into the input is the same file under the name "-".
    ToolRun run;
    run.args = {"Imgsplice", in, insert, "-", "100", "200"};
    run.output = ToolRun::Output::File;
    run.stdoutPath = in;
    ToolResult result = runTool(romtest::kImgsplice, run);
    EXPECT_EQ(result.err,
              fatal("cannot open file `-' for writing (same file as an input) (error #443 at 14)"));
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(romtest::readFile(in), input);
    EXPECT_EQ(romtest::readFile(insert), part);
}

TEST_F(Splice, StandardOutputCarriesTheImageAlone) {
    const Bytes input = romImage(4608, 4032);
    romtest::writeFile(in, input);
    romtest::writeFile(insert, noise(384, 2));
    const std::string target = dir / "stdout.img";
    romtest::writeFile(target, "");
    ToolRun run;
    run.args = {"Imgsplice", in, insert, "-", "100", "200"};
    run.output = ToolRun::Output::File;
    run.stdoutPath = target;
    ToolResult result = runTool(romtest::kImgsplice, run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    // Byte for byte the image a named outfile gets, with no completion line after it.
    ASSERT_EQ(this->run("100", "200").exitCode, 0);
    EXPECT_TRUE(sameBytes(romtest::readFile(target), romtest::readFile(out)));
}

TEST_F(Splice, StandardOutputOnAPipeGetsNoByteOfTheImage) {
    // The image length is written by going back to offset 48, which a pipe cannot do: the run
    // can never succeed there, so not even the header goes out.
    romtest::writeFile(in, romImage(4608, 4032));
    romtest::writeFile(insert, "");
    ToolResult result = runTool(romtest::kImgsplice, {"Imgsplice", in, insert, "-", "100", "200"});
    EXPECT_EQ(result.err, fatal("`SeekUpdate' failed on file `-' (" +
                                std::string(std::strerror(ESPIPE)) + ") (error #431 at 2a)"));
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(result.out, "");
}

TEST_F(Splice, CompletionLineThatCannotBeWrittenIsFatal) {
    romtest::writeFile(in, romImage(4608, 4032));
    romtest::writeFile(insert, "");
    ToolRun run;
    run.args = {"Imgsplice", in, insert, out, "100", "200"};
    run.output = ToolRun::Output::DevFull;
    ToolResult result = runTool(romtest::kImgsplice, run);
    EXPECT_EQ(result.err, fatal("error when writing to Output (error #466 at 26)"));
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(romtest::readFile(out).size(), 4096u); // the image itself is whole
}

} // namespace
