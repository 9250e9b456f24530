// The byte-file layer and the frame under failing system calls: each case runs the layer driver
// as a real process with one fault injected by the preloaded shim, and checks standard output,
// the fatal error line, the exit status and the bytes of both files.
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shimsupport.h"
#include "testsupport.h"

using romtest::ToolRun;

namespace {

// Eight bytes: kCopy moves the first three, so a complete copy leaves "ABC" in OUT, and kShortRead
// asks for nine, one more than there is, which gives 415. runRow checks after every case that
// these bytes are unchanged.
const romtest::Bytes kInput = "ABCDEFGH";

// Copies three bytes with one writeBytes, closes both files and writes the completion message.
const char* const kCopy = "open a IN check 10 create b OUT check 11 read a 3 check 12 write b 3 "
                          "check 13 close b check 14 close a check 15 message done check 16";
// The same with three writeBytes of one byte each.
const char* const kCopyEach = "open a IN check 10 create b OUT check 11 read a 3 check 12 "
                              "writeeach b 3 check 13 close b check 14 close a check 15 "
                              "message done check 16";
// Reads past the end of the input: 415 reported at 12.
const char* const kShortRead = "open a IN check 10 read a 9 check 12";

// The number after "at" is the location of the check that reports the failure, here the check 12
// that follows the read. {IN} is replaced with the temporary path by faultshim::expand before
// comparing.
const char* const kShortReadLine =
    "driver: cannot read all the data from file `{IN}' in `BlockRead' (error #415 at 12)\n";

// One case of the table: a driver script, one fault for the shim, and what standard output,
// standard error, the exit status and OUT must be afterwards.
struct LayerCase {
    const char* name;
    const char* script; // words separated by spaces; IN and OUT stand for the two paths
    const char* fault;  // "call target nth actions", target IN, OUT or a descriptor number;
                        // empty: the shim is loaded but injects nothing
    const char* out;    // standard output
    const char* err;    // standard error; {IN}, {OUT} and errno names such as {EIO} expand
    // 0 when the script completes; every fatal case here expects 42.
    int exitCode;
    // A null pointer and "" differ: "" means OUT was created and is empty, while null means it
    // must be absent.
    const char* outFile; // bytes of OUT afterwards; null when it must not exist
    // Only the last case sets this; with standard input closed, the input's open can receive
    // descriptor 0, the low descriptor that the fcntl fault in that case relies on.
    bool stdinClosed = false;
};

// Each expected location is the check that follows the failing step. For example, in
// CloseOfOutputFails "close b" is followed by "check 14", so the report reads "at 14". When no
// check follows, as in CloseAtTheNormalEndFails, the close fails after the script ends and is
// reported at 2. A failure that is already pending wins over a later one: the 415 from "read a 9"
// is still the failure named at check 15, even though the close failed too.
const LayerCase kLayerCases[] = {
    {"ShimWithoutFaultChangesNothing", kCopy, "", "done\n", "", 0, "ABC"},

    // close
    {"CloseOfOutputFails", kCopy, "close OUT 1 EIO", "",
     "driver: error while closing file `{OUT}' ({EIO}) (error #418 at 14)\n", 42, "ABC"},
    {"CloseOfInputFails", kCopy, "close IN 1 EIO", "",
     "driver: error while closing file `{IN}' ({EIO}) (error #418 at 15)\n", 42, "ABC"},
    {"CloseAtTheNormalEndFails",
     "open a IN check 10 create b OUT check 11 read a 3 write b 3 check 13", "close OUT 1 EIO", "",
     "driver: error while closing file `{OUT}' ({EIO}) (error #418 at 2)\n", 42, "ABC"},
    {"CloseFailingWhileAFailureIsPendingKeepsThatFailure",
     "open a IN check 10 read a 9 close a check 15", "close IN 1 EIO", "",
     "driver: cannot read all the data from file `{IN}' in `BlockRead' (error #415 at 15)\n", 42,
     nullptr},
    {"CloseFailingInTheFatalReportAddsNothing",
     "open a IN check 10 create b OUT check 11 read a 9 check 12", "close OUT 1 EIO", "",
     kShortReadLine, 42, ""},

    // read
    {"ReadFailingInRefillAndDirectReadIs415", kCopy, "read IN 1 EIO,EIO", "", kShortReadLine, 42,
     ""},
    {"ReadFailingThenMeetingTheEndIs415", kCopy, "read IN 1 EIO,0", "", kShortReadLine, 42, ""},
    {"RefillFailingButDirectReadDeliveringKeeps464", "open a IN check 10 read a 1 show 2 check 12",
     "read IN 1 EIO", "A.",
     "driver: error when reading from file `{IN}' ({EIO}) (error #464 at 12)\n", 42, nullptr},
    {"ReadInterruptedIsRepeated", kCopy, "read IN 1 EINTR", "done\n", "", 0, "ABC"},
    {"ShortReadsAreMadeUp", kCopy, "read IN 1 1,1", "done\n", "", 0, "ABC"},
    {"EmptyRefillFallsBackToADirectRead", kCopy, "read IN 1 0", "done\n", "", 0, "ABC"},

    // write
    {"WriteInterruptedIsRepeated", kCopy, "write OUT 1 EINTR", "done\n", "", 0, "ABC"},
    {"PartialWritesAreCompleted", kCopy, "write OUT 1 1,1", "done\n", "", 0, "ABC"},
    {"PartialWriteThenNothingIs467", kCopy, "write OUT 1 1,0", "",
     "driver: cannot write all the data to file `{OUT}' (error #467 at 13)\n", 42, "A"},
    {"PartialWriteThenFullDeviceIs467", kCopy, "write OUT 1 2,ENOSPC", "",
     "driver: cannot write all the data to file `{OUT}' (error #467 at 13)\n", 42, "AB"},
    {"PartialWriteThenBrokenPipeIs467", kCopy, "write OUT 1 1,EPIPE", "",
     "driver: cannot write all the data to file `{OUT}' (error #467 at 13)\n", 42, "A"},
    {"PartialWriteThenFailingWriteIs466WithText", kCopy, "write OUT 1 1,EIO", "",
     "driver: error when writing to file `{OUT}' ({EIO}) (error #466 at 13)\n", 42, "A"},
    {"WriteAcceptingNothingIs466WithoutText", kCopy, "write OUT 1 0", "",
     "driver: error when writing to file `{OUT}' (error #466 at 13)\n", 42, ""},
    {"WriteOnAFullDeviceIs466WithoutText", kCopy, "write OUT 1 ENOSPC", "",
     "driver: error when writing to file `{OUT}' (error #466 at 13)\n", 42, ""},
    {"FailingWriteIs466WithText", kCopy, "write OUT 1 EIO", "",
     "driver: error when writing to file `{OUT}' ({EIO}) (error #466 at 13)\n", 42, ""},
    {"OneByteWriteAcceptingNothingIs466", kCopyEach, "write OUT 2 0", "",
     "driver: error when writing to file `{OUT}' (error #466 at 13)\n", 42, "A"},
    {"OneByteWriteOnAFullDeviceIs466", kCopyEach, "write OUT 3 ENOSPC", "",
     "driver: error when writing to file `{OUT}' (error #466 at 13)\n", 42, "AB"},

    // messages on standard output
    {"MessageInterruptedIsRepeated", kCopy, "write 1 1 EINTR", "done\n", "", 0, "ABC"},
    {"MessageWrittenInPartsIsCompleted", kCopy, "write 1 1 2", "done\n", "", 0, "ABC"},
    {"MessageCutShortIs467NamingOutput", kCopy, "write 1 1 2,0", "do",
     "driver: cannot write all the data to Output (error #467 at 16)\n", 42, "ABC"},
    {"MessageRefusedIs466NamingOutput", kCopy, "write 1 1 EIO", "",
     "driver: error when writing to Output ({EIO}) (error #466 at 16)\n", 42, "ABC"},

    // the fatal error line on standard error
    {"FatalLineInterruptedIsRepeated", kShortRead, "write 2 1 EINTR", "", kShortReadLine, 42,
     nullptr},
    {"FatalLineCutShortIsLeftSo", kShortRead, "write 2 1 10", "", "driver: ca", 42, nullptr},

    // seekTo, fileSize, position
    {"RefusedSeekIs431", "open a IN check 10 seek a 2 check 17 read a 1 show 1 check 12",
     "lseek IN 1 EINVAL", "",
     "driver: `SeekUpdate' failed on file `{IN}' ({EINVAL}) (error #431 at 17)\n", 42, nullptr},
    {"SizeWithoutTheOffsetIs446", "open a IN check 10 read a 1 size a check 18", "lseek IN 1 EIO",
     "size 0\n", "driver: cannot get the size of file `{IN}' ({EIO}) (error #446 at 18)\n", 42,
     nullptr},
    {"SizeWithoutTheEndIs446", "open a IN check 10 read a 1 size a check 18", "lseek IN 2 EINVAL",
     "size 0\n", "driver: cannot get the size of file `{IN}' ({EINVAL}) (error #446 at 18)\n", 42,
     nullptr},
    {"SizeWithoutTheMoveBackIs446", "open a IN check 10 read a 1 size a check 18", "lseek IN 3 EIO",
     "size 0\n", "driver: cannot get the size of file `{IN}' ({EIO}) (error #446 at 18)\n", 42,
     nullptr},
    {"PositionRefusedIs417", "open a IN check 10 read a 3 position a check 19", "lseek IN 1 EIO",
     "position 0\n",
     "driver: `Position' or `FilePos' could not get file position of file `{IN}' ({EIO}) "
     "(error #417 at 19)\n",
     42, nullptr},

    // opening
    {"OpenFallsBackToReadingOnly", "open a IN check 10 put a XY check 13", "open IN 1 EACCES", "",
     "driver: error when writing to file `{IN}' ({EBADF}) (error #466 at 13)\n", 42, nullptr},
    {"OpenRefusedTwiceIs442WithTheSecondText", "open a IN check 10", "open IN 1 EACCES,EIO", "",
     "driver: cannot open file `{IN}' for reading ({EIO}) (error #442 at 10)\n", 42, nullptr},
    {"CreateFallsBackToWritingOnly",
     "create b OUT check 11 put b XY check 13 seek b 0 check 17 read b 1 check 12",
     "open OUT 1 EACCES", "",
     "driver: cannot read all the data from file `{OUT}' in `BlockRead' (error #415 at 12)\n", 42,
     "XY"},
    {"CreateRefusedTwiceIs443WithTheSecondText", "open a IN check 10 create b OUT check 11",
     "open OUT 1 EROFS,ENOSPC", "",
     "driver: cannot open file `{OUT}' for writing ({ENOSPC}) (error #443 at 11)\n", 42, nullptr},
    {"OutputNamingAnInputIsRefused", "open a IN check 10 refuse IN check 1a create b IN check 11",
     "", "",
     "driver: cannot open file `{IN}' for writing (same file as an input) (error #443 at 1a)\n", 42,
     nullptr},
    {"LowDescriptorThatCannotMoveUpIs442", "open a IN check 10", "fcntl IN 1 EMFILE", "",
     "driver: cannot open file `{IN}' for reading ({EMFILE}) (error #442 at 10)\n", 42, nullptr,
     true},
};

// Splits on any run of whitespace. An empty script or fault gives an empty vector, which runRow
// takes as "inject nothing".
std::vector<std::string> words(const std::string& script) {
    std::istringstream in(script);
    std::vector<std::string> result;
    std::string word;
    while (in >> word) {
        result.push_back(word);
    }
    return result;
}

// Each case gets a fresh temporary directory, so no OUT is left over from another case.
void runRow(const LayerCase& row) {
    romtest::TempDir dir;
    const std::map<std::string, std::string> paths{{"IN", dir / "in.bin"},
                                                   {"OUT", dir / "out.bin"}};
    romtest::writeFile(paths.at("IN"), kInput);

    ToolRun run;
    run.args = {"driver"};
    for (const std::string& word : words(row.script)) {
        // Only the exact words IN and OUT become paths; every other word, such as a check number,
        // is passed to the driver unchanged.
        auto path = paths.find(word);
        run.args.push_back(path != paths.end() ? path->second : word);
    }
    faultshim::Fault fault;
    std::vector<std::string> injected = words(row.fault);
    if (!injected.empty()) {
        // The fault has the form call, target, nth, actions. If it has fewer than four words, at()
        // throws std::out_of_range and the case fails.
        fault.call = injected.at(0);
        auto path = paths.find(injected.at(1));
        if (path != paths.end()) {
            fault.path = path->second;
        } else {
            // A target that is not IN or OUT must be a descriptor number, such as 1 for standard
            // output or 2 for standard error; std::stoi throws if it is not a number.
            fault.descriptor = std::stoi(injected.at(1));
        }
        fault.nth = std::stoi(injected.at(2));
        fault.actions = injected.at(3);
    }
    // The shim is loaded even when the fault is empty, so the first case shows that loading it
    // alone changes nothing.
    run.environment = faultshim::environment(fault);
    if (row.stdinClosed) {
        run.input = ToolRun::Input::Closed;
    }

    romtest::ToolResult result = romtest::runTool(faultshim::kLayerDriver, run);
    EXPECT_EQ(result.out, row.out);
    // Only the expected text is expanded. The actual standard error must hold the real paths and
    // the real errno text.
    EXPECT_EQ(result.err, faultshim::expand(row.err, paths));
    EXPECT_EQ(result.exitCode, row.exitCode);
    // This is checked in every case, including those where the output names the input and must be
    // refused.
    EXPECT_EQ(romtest::readFile(paths.at("IN")), kInput);
    if (row.outFile != nullptr) {
        EXPECT_EQ(romtest::readFile(paths.at("OUT")), row.outFile);
    } else {
        // For a case with a null outFile, a file that exists, even empty, fails the case.
        EXPECT_FALSE(romtest::fileExists(paths.at("OUT")));
    }
}

class LayerFault : public testing::TestWithParam<LayerCase> {};

// Every case of kLayerCases goes through runRow, one test per case.
TEST_P(LayerFault, EndsAsTheLayerPromises) {
    runRow(GetParam());
}

// When the system cannot tell what the output path is, the output is refused rather than
// risk emptying an input.
TEST(LayerFaultOpen, OutputThatCannotBeLookedUpIsRefused) {
    // The expected line names location 1a, the check right after "refuse", not 11, so the failing
    // lookup belongs to the refuse step and the create is never reached.
    runRow({"OutputThatCannotBeLookedUpIsRefused",
            "open a IN check 10 refuse IN check 1a create b IN check 11",
            "stat IN 2 EIO", // the first stat is openExisting's directory test
            "", "driver: cannot open file `{IN}' for writing ({EIO}) (error #443 at 1a)\n", 42,
            nullptr});
}

// Lets gtest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const LayerCase& row, std::ostream* out) {
    *out << row.name;
}

// The case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, LayerFault, testing::ValuesIn(kLayerCases),
                         [](const testing::TestParamInfo<LayerCase>& info) {
                             return std::string(info.param.name);
                         });

// What the usage tests need of one tool: the executable to run, the name passed as its only
// argument, and the usage line it must print.
struct Tool {
    const char* executable;
    const char* name;
    const char* usage;
};

// Each tool runs with no arguments beyond its name, which is too few for any of them, so each
// prints its usage line and ends with status 2.
const Tool kTools[] = {
    {romtest::kImgforge, "Imgforge", "usage Imgforge infile ROMfile outfile\n"},
    {romtest::kImgsplice, "Imgsplice",
     "usage Imgsplice infile insertfile outfile markin markout\n"},
    {romtest::kTokwrap, "Tokwrap", "usage Tokwrap infile outfile\n"},
    {romtest::kPcimend, "Pcimend", "usage Pcimend infile modfile\n"},
};

// The fault targets writes on descriptor 1, so only the usage line is affected.
ToolRun usageRun(const Tool& tool, const char* actions) {
    ToolRun run;
    run.args = {tool.name};
    faultshim::Fault fault;
    fault.call = "write";
    fault.descriptor = 1;
    fault.actions = actions;
    run.environment = faultshim::environment(fault);
    return run;
}

TEST(UsageFault, UsageLineCutShortIs467NamingOutput) {
    for (const Tool& tool : kTools) {
        // With "5,0" the first write accepts five bytes ("usage") and the next accepts none. That
        // is 467 at location 1, with "Output" named as the file.
        romtest::ToolResult result = romtest::runTool(tool.executable, usageRun(tool, "5,0"));
        EXPECT_EQ(result.out, "usage");
        EXPECT_EQ(result.err, std::string(tool.name) +
                                  ": cannot write all the data to Output (error #467 at 1)\n");
        EXPECT_EQ(result.exitCode, 42);
    }
}

TEST(UsageFault, UsageLineInterruptedOrSplitIsWrittenWhole) {
    for (const Tool& tool : kTools) {
        // An interrupted write, a five-byte partial write, and both mixed must all end with the
        // whole usage line, an empty standard error and status 2.
        for (const char* actions : {"EINTR", "5", "EINTR,5,EINTR,3"}) {
            romtest::ToolResult result = romtest::runTool(tool.executable, usageRun(tool, actions));
            EXPECT_EQ(result.out, tool.usage) << tool.name << " with " << actions;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.exitCode, 2);
        }
    }
}

// How many system calls of each kind a driver script makes on one file (or descriptor).
class LayerCalls : public testing::Test {
  protected:
    // 40000 bytes span three read-ahead refills of at most 16 KiB: 16384 + 16384 + 7232.
    void SetUp() override {
        for (int i = 0; i < 40000; ++i) {
            input_.push_back(static_cast<char>(i * 7 + i / 256));
        }
        romtest::writeFile(in(), input_);
    }
    std::string in() const { return dir_ / "in.bin"; }
    std::string out() const { return dir_ / "out.bin"; }

    // No actions are set, so the shim only counts the calls on the given path or descriptor. It
    // writes them to the counts file, which is read back after the driver exits successfully.
    std::map<std::string, unsigned long> calls(const std::string& script, const std::string& path,
                                               int descriptor = -1) {
        ToolRun run;
        run.args = {"driver"};
        for (const std::string& word : words(script)) {
            run.args.push_back(word == "IN" ? in() : word == "OUT" ? out() : word);
        }
        faultshim::Fault fault;
        fault.path = path;
        fault.descriptor = descriptor;
        fault.counts = dir_ / "counts";
        run.environment = faultshim::environment(fault);
        romtest::ToolResult result = romtest::runTool(faultshim::kLayerDriver, run);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        return faultshim::readCounts(dir_ / "counts");
    }

    romtest::TempDir dir_;
    romtest::Bytes input_;
};

const char* const kCopyAll = "open a IN check 10 create b OUT check 11 readeach a 40000 check 12 "
                             "write b 40000 check 13 close b check 14 close a check 15";

TEST_F(LayerCalls, SequentialOneByteReadsCostOneSystemReadPer16KiB) {
    auto counts = calls(kCopyAll, in());
    EXPECT_EQ(counts["open"], 1u);
    // 40000 one-byte reads cost three system reads, one per refill.
    EXPECT_EQ(counts["read"], 3u); // 16384 + 16384 + 7232
    EXPECT_EQ(counts["write"], 0u);
    EXPECT_EQ(counts["lseek"], 0u);
    EXPECT_EQ(counts["close"], 1u);
    EXPECT_EQ(romtest::readFile(out()), input_);
}

TEST_F(LayerCalls, EachWriteBytesIsOneSystemWrite) {
    // Counting on OUT: the 40000-byte write is a single system write.
    EXPECT_EQ(calls(kCopyAll, out())["write"], 1u);
    auto counts =
        calls("open a IN create b OUT put b XYZ readeach a 5 writeeach b 5 check 13", out());
    // One write for the three-byte put, plus one for each of the five one-byte writeeach steps;
    // the reads of IN are not counted because only OUT is watched.
    EXPECT_EQ(counts["write"], 6u);
    EXPECT_EQ(counts["read"], 0u);
    EXPECT_EQ(romtest::readFile(out()), "XYZ" + input_.substr(0, 5));
}

TEST_F(LayerCalls, SeekEmptiesTheReadAheadAndQueriesCostWhatTheyPromise) {
    auto counts = calls("open a IN readeach a 10 seek a 0 readeach a 10 check 12", in());
    // The first ten reads cost one refill. The seek (one lseek) drops the read-ahead, so the next
    // ten reads need a second refill.
    EXPECT_EQ(counts["read"], 2u);
    EXPECT_EQ(counts["lseek"], 1u);
    counts = calls("open a IN readeach a 10 position a size a readeach a 10 check 12", in());
    // position and size leave the read-ahead in place, so all twenty reads are still served by one
    // refill.
    EXPECT_EQ(counts["read"], 1u);
    EXPECT_EQ(counts["lseek"], 4u); // one for position, three for fileSize
}

TEST_F(LayerCalls, EachMessageIsOneSystemWrite) {
    // Two messages, two writes on descriptor 1; a message is not split or buffered together with
    // the other.
    auto counts = calls("message one message two", "", 1);
    EXPECT_EQ(counts["write"], 2u);
}

} // namespace
