// Imgforge run as a process: the images it builds, byte for byte, and how each failure ends.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "testsupport.h"
#include "worked_run.h"

using imgforgefixture::templateImage;
using imgforgefixture::workedInput;
using imgforgefixture::workedOutput;
using romtest::bytes;
using romtest::Bytes;
using romtest::overlay;
using romtest::Patch;
using romtest::ramp;
using romtest::readFile;
using romtest::ToolResult;
using romtest::ToolRun;
using romtest::writeFile;

namespace {

const std::string kDone = "Processing done!\n";
const std::string kNested = "Nested 5b-s not implemented, there are errors in new ROM!\n";

Bytes word(int value) {
    return bytes({value & 0xFF, (value >> 8) & 0xFF});
}

// The worked input with the script table `entries` (ten bytes) and scripts of its own.
Bytes scriptInput(const Bytes& entries, const std::vector<Patch>& scripts) {
    Bytes input = overlay(workedInput(), {{0x100, entries}});
    return overlay(input, scripts);
}

// What the worked tables give with the new script table `entries` and the script copies
// `copies`, which begin at 0x135 and are followed by the trailing block.
Bytes scriptOutput(const Bytes& entries, const Bytes& copies) {
    Bytes output = workedOutput().substr(0, 0x135);
    output =
        overlay(output, {{0x0E5, word(0x135 + static_cast<int>(copies.size()))}, {0x0F1, entries}});
    return output + copies + ramp(0x20, 70);
}

class ImgforgeTest : public ::testing::Test {
  protected:
    std::string in() const { return dir / "in.img"; }
    std::string rom() const { return dir / "rom.img"; }
    std::string out() const { return dir / "out.img"; }

    ToolResult forge(const Bytes& input, const Bytes& templ = templateImage(241)) {
        writeFile(in(), input);
        writeFile(rom(), templ);
        return romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), out()});
    }

    void expectImage(const ToolResult& result, const Bytes& image,
                     const std::string& messages = kDone) {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, messages);
        EXPECT_EQ(readFile(out()), image);
    }

    void expectFatal(const ToolResult& result, const std::string& line) {
        EXPECT_EQ(result.err, "Imgforge: " + line + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 42);
    }

    romtest::TempDir dir;
};

// The template bytes 0xBD..0xCA and 0xE5..0xE6 held other values before their patches.
TEST_F(ImgforgeTest, WorkedRunBuildsTheImageByteForByte) {
    expectImage(forge(workedInput()), workedOutput());
}

TEST_F(ImgforgeTest, OnlyTheFirst241TemplateBytesReachTheImage) {
    Bytes longTemplate = overlay(templateImage(241), {{241, Bytes(300, '\x5A')}});
    expectImage(forge(workedInput(), longTemplate), workedOutput());
}

struct SignatureCase {
    const char* name;
    std::vector<Patch> bytesAtStart;
    int signature; // where the pointer group and trailing-block address are read from
};

TEST_F(ImgforgeTest, SignatureSearchFindsTheFirstSignatureOverlapsIncluded) {
    const SignatureCase cases[] = {
        {"at 0", {{0, bytes({0x7F, 0x4E, 0x56})}}, 0},
        {"after a lone 7F", {{0, bytes({0x7F, 0x7F, 0x4E, 0x56})}}, 1},
        {"overlapping", {{0, bytes({0x7F, 0x4E, 0x7F, 0x4E, 0x56})}}, 2},
        {"after 7F 4E 4E", {{0, bytes({0x7F, 0x4E, 0x4E, 0x7F, 0x4E, 0x56})}}, 3},
        // A second signature, with a pointer group of its own leading nowhere, is not used.
        {"the lower of two",
         {{0x40, bytes({0x7F, 0x4E, 0x56})},
          {0x1E0, bytes({0x7F, 0x4E, 0x56})},
          {0x1E0 + 0x4A, bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04})},
          {0x1E0 + 0x72, bytes({0x00, 0x00})}},
         0x40},
    };
    Bytes withoutSignature = overlay(workedInput(), {{0x40, bytes({0xFF, 0xFF, 0xFF})},
                                                     {0x8A, Bytes(10, '\xFF')},
                                                     {0xB2, bytes({0xFF, 0xFF})}});
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = overlay(withoutSignature, c.bytesAtStart);
        input =
            overlay(input, {{static_cast<std::size_t>(c.signature + 0x4A),
                             bytes({0x00, 0x01, 0x10, 0x01, 0x14, 0x01, 0x18, 0x01, 0x20, 0x01})},
                            {static_cast<std::size_t>(c.signature + 0x72), word(0x180)}});
        expectImage(forge(input), workedOutput());
    }
}

// Table B's copy is empty and shares table C's position, in template patch slots 2, 3 and 7.
TEST_F(ImgforgeTest, TableCBelowTableBCopiesNothingOfB) {
    Bytes input = overlay(workedInput(), {{0x8C, word(0x118)}, {0x8E, word(0x110)}});
    expectImage(forge(input), overlay(workedOutput(), {{0xC1, word(0x103)}}));
}

TEST_F(ImgforgeTest, SharedBlockAtTheRecordTableLeavesNoRecordToPatch) {
    Bytes input = overlay(workedInput(), {{0x125, word(0x120)}});
    Bytes expected = romtest::image(
        368, 0x00,
        {
            {0x000, templateImage(241)},
            {0x0BD, bytes({0xF1, 0x00, 0x03, 0x01, 0x07, 0x01, 0x0B, 0x01, 0x13, 0x01, 0x13, 0x01,
                           0x03, 0x01})},
            {0x0E5, word(0x12A)},
            {0x0F1, bytes({0x23, 0x01, 0x00, 0x00, 0x27, 0x01})},
            {0x103, ramp(0x10, 16)},
            {0x113, ramp(0xA0, 16)}, // the shared block, read from the record table's offset
            {0x118, word(0x120)},
            {0x123, bytes({0x5B, 0x28, 0x01, 0x71, 0x71, 0x00, 0x71})},
            {0x12A, ramp(0x20, 70)},
        });
    expectImage(forge(input), expected);
}

TEST_F(ImgforgeTest, TwentyByteRecordTablePatchesItsTwoWholeRecordsOnly) {
    Bytes input = overlay(workedInput(),
                          {{0x120, ramp(0xA0, 20)}, {0x125, word(0x134)}, {0x134, ramp(0xC0, 16)}});
    Bytes expected =
        romtest::image(388, 0x00,
                       {
                           {0x000, templateImage(241)},
                           {0x0BD, bytes({0xF1, 0x00, 0x03, 0x01, 0x07, 0x01, 0x0B, 0x01, 0x13,
                                          0x01, 0x13, 0x01, 0x03, 0x01})},
                           {0x0E5, word(0x13E)},
                           {0x0F1, bytes({0x37, 0x01, 0x00, 0x00, 0x3B, 0x01})},
                           {0x103, ramp(0x10, 16)},
                           {0x113, ramp(0xA0, 20)},
                           {0x118, word(0x127)},
                           {0x121, word(0x127)}, // bytes 18 and 19 (0xB2 0xB3) stay as they were
                           {0x127, ramp(0xC0, 16)},
                           {0x137, bytes({0x5B, 0x3C, 0x01, 0x71, 0x71, 0x00, 0x71})},
                           {0x13E, ramp(0x20, 70)},
                       });
    expectImage(forge(input), expected);
}

TEST_F(ImgforgeTest, EmptyEntriesTakeNoRoomAndStoreZero) {
    Bytes input = scriptInput(Bytes(10, '\0'), {});
    expectImage(forge(input), scriptOutput(Bytes(10, '\0'), ""));
}

// Entry 1 calls 0x164 and entry 3 calls 0x160: the copies follow the order of the calls.
TEST_F(ImgforgeTest, CalledScriptsAreCopiedInTheOrderTheirCallsWereMet) {
    Bytes entries = bytes({0x00, 0x02, 0x08, 0x02, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00});
    Bytes input = scriptInput(entries, {{0x164, bytes({0x00, 0x00, 0x71})},
                                        {0x200, bytes({0x5B, 0x64, 0x01, 0x71})},
                                        {0x208, bytes({0x71})},
                                        {0x210, bytes({0x5B, 0x60, 0x01, 0x71})}});
    Bytes copies = bytes({0x5B, 0x3E, 0x01, 0x71, // entry 1 at 0x135
                          0x71,                   // entry 2 at 0x139
                          0x5B, 0x41, 0x01, 0x71, // entry 3 at 0x13A
                          0x00, 0x00, 0x71,       // 0x164 at 0x13E
                          0x00, 0x71});           // 0x160 at 0x141
    expectImage(forge(input),
                scriptOutput(bytes({0x35, 0x01, 0x39, 0x01, 0x3A, 0x01, 0, 0, 0, 0}), copies));
}

// Two calls of one target with two nested calls: two copies, each call pointed at its own,
// the nested operands as they were, and the warning once per nested call per copy. The image
// is then known to be wrong: it is written whole, but the run ends in 495, not in success.
TEST_F(ImgforgeTest, EveryCallGetsItsOwnCopyAndNestedCallsEndTheRunAsAFailure) {
    Bytes called = bytes({0x5B, 0x71, 0x71, 0x00, 0x5B, 0x71, 0x01, 0x71});
    Bytes input =
        scriptInput(bytes({0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}),
                    {{0x200, bytes({0x5B, 0x20, 0x02, 0x5B, 0x20, 0x02, 0x71})}, {0x220, called}});
    Bytes copies = bytes({0x5B, 0x3C, 0x01, 0x5B, 0x44, 0x01, 0x71}) + called + called;
    ToolResult result = forge(input);
    EXPECT_EQ(result.out, kNested + kNested + kNested + kNested);
    EXPECT_EQ(result.err, "Imgforge: calls inside called scripts were not followed in file `" +
                              out() + "' (error #495 at 1e)\n");
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(readFile(out()), scriptOutput(bytes({0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), copies));
}

// An instruction of `length` bytes whose operand bytes are all end opcodes but its count byte:
// a walk that stops short ends inside it, one that steps too far runs off the input's end.
Bytes instruction(int opcode, std::size_t length, std::size_t countAt = 0, int count = 0) {
    Bytes result(length, '\x71');
    result[0] = static_cast<char>(opcode);
    if (countAt != 0) {
        result[countAt] = static_cast<char>(count);
    }
    return result;
}

TEST_F(ImgforgeTest, ScriptsEndWhereTheInstructionLengthsSay) {
    const Bytes cases[] = {
        instruction(0x32, 15, 6, 0x41),
        instruction(0x32, 263, 6, 0x3F),
        instruction(0x4A, 19, 6, 0xC2),
        instruction(0x34, 12, 7, 0x80),
        instruction(0x34, 266, 7, 0xFF),
        instruction(0x4F, 257, 1, 0xFF),
        instruction(0x4F, 2, 1, 0x00),
        instruction(0x51, 260, 4, 0xFF),
        instruction(0x50, 8, 1, 0x03),
        instruction(0x54, 8, 1, 0x03),
        instruction(0x54, 4, 1, 0x81),
        instruction(0x58, 9, 4, 0x41),
        instruction(0x33, 2), // 0x33 0x71 0x71: the first 0x71 is an operand
        instruction(0x37, 11),
        instruction(0x59, 27),
        instruction(0x5F, 23),
        instruction(0x69, 5),
        instruction(0x00, 1),
        instruction(0x31, 1),
        instruction(0x35, 1),
        instruction(0x70, 1),
        instruction(0x73, 1),
        instruction(0x77, 1),
        instruction(0x7B, 1),
        instruction(0xFF, 1),
    };
    Bytes entries = bytes({0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    for (const Bytes& script : cases) {
        SCOPED_TRACE("opcode " + std::to_string(static_cast<unsigned char>(script[0])) +
                     ", length " + std::to_string(script.size()));
        Bytes input = scriptInput(entries, {{0x200, script + bytes({0x71})}});
        expectImage(forge(input), scriptOutput(bytes({0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                                               script + bytes({0x71})));
    }
}

// 252 calls of the two-byte script at 0x160 from one script at 0x200.
Bytes manyCalls(int count) {
    Bytes script;
    for (int i = 0; i < count; ++i) {
        script += bytes({0x5B, 0x60, 0x01});
    }
    return script + bytes({0x71});
}

TEST_F(ImgforgeTest, TheCallTableHolds252Calls) {
    Bytes input =
        scriptInput(bytes({0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}), {{0x200, manyCalls(252)}});
    Bytes copies;
    const int firstCopy = 0x135 + 252 * 3 + 1;
    for (int k = 0; k < 252; ++k) {
        copies += bytes({0x5B}) + word(firstCopy + 2 * k);
    }
    copies += bytes({0x71});
    for (int k = 0; k < 252; ++k) {
        copies += bytes({0x00, 0x71});
    }
    expectImage(forge(input), scriptOutput(bytes({0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), copies));
}

// The calls of all top-level scripts count together: the 253rd is in entry 2.
TEST_F(ImgforgeTest, A253rdCallEndsTheRunNamingInfile) {
    Bytes input =
        scriptInput(bytes({0x00, 0x02, 0x50, 0x01, 0, 0, 0, 0, 0, 0}), {{0x200, manyCalls(252)}});
    ToolResult result = forge(input);
    expectFatal(result, "more than 252 calls in the top-level scripts of file `" + in() +
                            "' (error #490 at 13)");
    // The tables and the template patch were written; nothing after them.
    Bytes expected = overlay(workedOutput().substr(0, 0x135),
                             {{0xE5, templateImage(241).substr(0xE5, 2)}, {0xF1, Bytes(10, '\0')}});
    EXPECT_EQ(readFile(out()), expected);
}

// Stored positions are words: a block may begin at 65,535 but not at 65,536.
TEST_F(ImgforgeTest, NoBlockBeginsBeyondTheWordRange) {
    Bytes entries = bytes({0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::size_t fits = 0xFFFF - 0x135; // script length that puts the trailing block at 65,535
    Bytes script = Bytes(fits - 1, '\0') + bytes({0x71});
    ToolResult result = forge(scriptInput(entries, {{0x200, script}}));
    expectImage(result, scriptOutput(bytes({0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), script));
    EXPECT_EQ(readFile(out()).substr(0xE5, 2), word(0xFFFF));

    script = Bytes(fits, '\0') + bytes({0x71});
    result = forge(scriptInput(entries, {{0x200, script}}));
    expectFatal(result, "new image too large for 16-bit positions in file `" + out() +
                            "' (error #491 at 1c)");
    Bytes written = readFile(out());
    EXPECT_EQ(written.size(), 0x10000u); // nothing of the trailing block
    EXPECT_EQ(written.substr(0xE5, 2), templateImage(241).substr(0xE5, 2));
    EXPECT_EQ(written.substr(0xF1, 10), Bytes(10, '\0'));
}

TEST_F(ImgforgeTest, ATableBeginningBeyondTheWordRangeIsNotWritten) {
    // Table B runs from 0 to 0xFEFF, so table C would begin at 259 + 0xFF00.
    Bytes input = overlay(workedInput(), {{0x8C, word(0x0000)},
                                          {0x8E, word(0xFF00)},
                                          {0x90, word(0xFF10)},
                                          {0x92, word(0xFF20)},
                                          {0xFF20, Bytes(64, '\0')}});
    ToolResult result = forge(input);
    expectFatal(result, "new image too large for 16-bit positions in file `" + out() +
                            "' (error #491 at 16)");
    EXPECT_EQ(readFile(out()).size(), 259u + 0xFF00u);
}

TEST_F(ImgforgeTest, InfileThatCannotBeOpenedIsFatalAndCreatesNothing) {
    writeFile(rom(), templateImage(241));
    ToolResult result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), out()});
    expectFatal(result, "cannot open file `" + in() + "' for reading (" + std::strerror(ENOENT) +
                            ") (error #442 at 10)");
    EXPECT_FALSE(romtest::fileExists(out()));

    // Named before ROMfile, even when that is missing too.
    result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), dir / "none", out()});
    expectFatal(result, "cannot open file `" + in() + "' for reading (" + std::strerror(ENOENT) +
                            ") (error #442 at 10)");

    result = romtest::runTool(romtest::kImgforge, {"Imgforge", dir.path() + "/", rom(), out()});
    expectFatal(result, "cannot open directory `" + dir.path() + "' (error #401 at 10)");
    EXPECT_FALSE(romtest::fileExists(out()));
}

TEST_F(ImgforgeTest, ROMfileThatCannotBeOpenedIsFatalAndCreatesNothing) {
    writeFile(in(), workedInput());
    ToolResult result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), out()});
    expectFatal(result, "cannot open file `" + rom() + "' for reading (" + std::strerror(ENOENT) +
                            ") (error #442 at 11)");
    EXPECT_FALSE(romtest::fileExists(out()));
}

TEST_F(ImgforgeTest, AnOutfileThatIsAnInputIsRefusedAndLeftAlone) {
    writeFile(in(), workedInput());
    writeFile(rom(), templateImage(241));
    ToolResult result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), in()});
    expectFatal(result, "cannot open file `" + in() +
                            "' for writing (same file as an input) (error #443 at 12)");
    EXPECT_EQ(readFile(in()), workedInput());

    // Another name of the same file is the same file.
    ASSERT_EQ(::link(rom().c_str(), out().c_str()), 0);
    result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), out()});
    expectFatal(result, "cannot open file `" + out() +
                            "' for writing (same file as an input) (error #443 at 12)");
    EXPECT_EQ(readFile(rom()), templateImage(241));
}

// A failure from the creation of outfile on is reported once the run has passed its end: the
// first one, without the completion line.
TEST_F(ImgforgeTest, OutfileThatCannotBeCreatedIsReportedAtTheEnd) {
    writeFile(in(), workedInput());
    writeFile(rom(), templateImage(241));
    std::string missing = dir / "none/out.img";
    ToolResult result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), missing});
    expectFatal(result, "cannot open file `" + missing + "' for writing (" + std::strerror(ENOENT) +
                            ") (error #443 at 1d)");
    EXPECT_FALSE(romtest::fileExists(missing));

    result = romtest::runTool(romtest::kImgforge, {"Imgforge", in(), rom(), dir.path()});
    expectFatal(result, "cannot open directory `" + dir.path() + "' (error #401 at 1d)");
}

TEST_F(ImgforgeTest, ShortTemplateIsReportedNamingROMfile) {
    ToolResult result = forge(workedInput(), templateImage(240));
    expectFatal(result, "cannot read all the data from file `" + rom() +
                            "' in `BlockRead' (error #415 at 1d)");
    EXPECT_EQ(readFile(out()), templateImage(240));
}

TEST_F(ImgforgeTest, InfileWithoutSignatureIsReportedNamingInfile) {
    ToolResult result = forge(overlay(workedInput(), {{0x42, bytes({0x57})}}));
    expectFatal(result, "cannot read all the data from file `" + in() +
                            "' in `BlockRead' (error #415 at 1d)");
    EXPECT_EQ(readFile(out()), templateImage(241));
}

// Each of these reads past the end of infile before the walks are done.
TEST_F(ImgforgeTest, ReadsPastTheEndOfInfileAreReportedNamingInfile) {
    const std::vector<Patch> cases[] = {
        {{0x1F0, bytes({0x7F, 0x4E, 0x56})}, {0x40, bytes({0xFF})}}, // pointer group past end
        {{0x100, word(0x1F8)}},                                      // script without an end
        {{0x151, word(0x1FE)}},                                      // called script past end
        {{0x151, word(0xFFFF)}},                                     // call target past end
        {{0x100, word(0x1FA)}, {0x1FA, bytes({0x34, 0x71})}},        // count byte past end
    };
    for (const std::vector<Patch>& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c[0].offset));
        ToolResult result = forge(overlay(workedInput(), c));
        expectFatal(result, "cannot read all the data from file `" + in() +
                                "' in `BlockRead' (error #415 at 1d)");
    }
}

// Everything before the failing read stays written; the trailing-block position is not.
TEST_F(ImgforgeTest, TrailingBlockPastTheEndOfInfileIsReportedNamingInfile) {
    Bytes input = overlay(workedInput(), {{0xB2, word(0x1C0)}});
    ToolResult result = forge(input);
    expectFatal(result, "cannot read all the data from file `" + in() +
                            "' in `BlockRead' (error #415 at 1d)");
    Bytes expected =
        overlay(workedOutput().substr(0, 0x13C), {{0xE5, templateImage(241).substr(0xE5, 2)}}) +
        input.substr(0x1C0, 64);
    EXPECT_EQ(readFile(out()), expected);
}

TEST_F(ImgforgeTest, MessagesThatCannotBeWrittenAreReportedNamingOutput) {
    Bytes nested = scriptInput(bytes({0x50, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                               {{0x160, bytes({0x5B, 0x00, 0x00, 0x71})}});
    for (const Bytes& input : {workedInput(), nested}) {
        writeFile(in(), input);
        writeFile(rom(), templateImage(241));
        ToolRun run;
        run.args = {"Imgforge", in(), rom(), out()};
        run.output = ToolRun::Output::DevFull;
        ToolResult result = romtest::runTool(romtest::kImgforge, run);
        expectFatal(result, "error when writing to Output (error #466 at 1d)");
    }
}

// With outfile "-" standard output carries the image alone: no warning, no completion line.
TEST_F(ImgforgeTest, OutfileOnStandardOutputCarriesTheImageAlone) {
    Bytes input =
        scriptInput(bytes({0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}),
                    {{0x200, bytes({0x5B, 0x20, 0x02, 0x71})}, {0x220, bytes({0x00, 0x71})}});
    writeFile(in(), input);
    writeFile(rom(), templateImage(241));
    writeFile(out(), "");
    ToolRun run;
    run.args = {"Imgforge", in(), rom(), "-"};
    run.output = ToolRun::Output::File;
    run.stdoutPath = out();
    ToolResult result = romtest::runTool(romtest::kImgforge, run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    const Bytes image = scriptOutput(bytes({0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                                     bytes({0x5B, 0x39, 0x01, 0x71, 0x00, 0x71}));
    EXPECT_EQ(readFile(out()), image);

    // A nested call still ends the run in 495, its warning withheld.
    writeFile(in(), overlay(input, {{0x220, bytes({0x5B, 0x00, 0x00, 0x71})}}));
    writeFile(out(), "");
    result = romtest::runTool(romtest::kImgforge, run);
    expectFatal(result, "calls inside called scripts were not followed in file `-' "
                        "(error #495 at 1e)");
    EXPECT_EQ(readFile(out()),
              scriptOutput(bytes({0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                           bytes({0x5B, 0x39, 0x01, 0x71, 0x5B, 0x00, 0x00, 0x71})));
    writeFile(in(), input);

    // The run patches what it wrote, so a pipe cannot take the image.
    run.output = ToolRun::Output::Capture;
    result = romtest::runTool(romtest::kImgforge, run);
    expectFatal(result, std::string("`SeekUpdate' failed on file `-' (") + std::strerror(ESPIPE) +
                            ") (error #431 at 1d)");

    // Nor can a stream opened for appending: its writes would all land at the end.
    writeFile(out(), "kept");
    run.output = ToolRun::Output::Append;
    result = romtest::runTool(romtest::kImgforge, run);
    expectFatal(result, "`SeekUpdate' failed on file `-' (stream open for appending only) "
                        "(error #431 at 1d)");
    EXPECT_EQ(readFile(out()), "kept");
}

} // namespace
