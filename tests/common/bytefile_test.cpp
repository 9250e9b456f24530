/*
 * Exercises the byte-file layer with real files in a temporary directory: opening, read-ahead
 * reads, direct writes, seeks, sizes, path trimming, standard streams and refusing an output that
 * is an input. Every failure is checked through the single pending I/O error. pendingIoError reads
 * it and takeIoError clears it, so each test either takes it or leaves it for the fixture's reset.
 * Tests that close or redirect descriptors 0, 1 or 2 run in a forked child through inChild and
 * report by exit status, so the test runner's own streams are never touched.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bytefile.h"
#include "failure.h"
#include "frame.h"
#include "testsupport.h"

using romtest::Bytes;
using romtest::readFile;
using romtest::TempDir;
using romtest::writeFile;

namespace {

// Gives each test a fresh temporary directory and one ByteFile named myInFile, with shared state
// cleared before and after.
class ByteFileTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Taking the error on both sides of closeAllFiles stops two things from leaking into the next
    // test: a failure left by the previous test, and any failure the closes themselves record.
    static void reset() {
        rom::takeIoError();
        rom::closeAllFiles();
        rom::takeIoError();
    }
    static std::string description() { return rom::pendingIoError().description; }
    static std::string systemText() {
        const rom::PendingIoError& failure = rom::pendingIoError();
        return failure.hasSystemText ? failure.systemText : "<none>";
    }

    TempDir dir;
    rom::ByteFile file{"myInFile"};
};

// Runs `body` in a forked child (for work on the process's own descriptors); the child's
// return value is its exit status.
int inChild(const std::function<int()>& body) {
    // The child gets a copy of the pending error and the open-file state, so whatever it changes
    // never reaches the test process.
    pid_t child = ::fork();
    // _exit skips atexit handlers and stdio flushing, so the child does not run the test
    // framework's teardown a second time.
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal yields -1, which no test expects, so a crash counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// After three one-byte reads the position is 3, even though the read-ahead has taken in more of
// the file. fileSize must report 10 without moving where the next read starts.
TEST_F(ByteFileTest, SequentialReadsUseTheReadAheadAndKeepThePosition) {
    writeFile(dir / "in", "abcdefghij");
    rom::openExisting(file, (dir / "in").c_str());
    char byte = 0;
    for (char expected : {'a', 'b', 'c'}) {
        rom::readBytes(file, &byte, 1);
        EXPECT_EQ(byte, expected);
    }
    EXPECT_EQ(rom::position(file), 3);
    EXPECT_EQ(rom::fileSize(file), 10);
    rom::readBytes(file, &byte, 1);
    EXPECT_EQ(byte, 'd'); // fileSize left the position alone
    EXPECT_EQ(rom::position(file), 4);
    rom::seekTo(file, 8);
    rom::readBytes(file, &byte, 1);
    EXPECT_EQ(byte, 'i');
    EXPECT_EQ(rom::takeIoError(), 0);
}

// The pattern i*7, cut to char, makes a misplaced or repeated chunk show up in the final
// comparison.
TEST_F(ByteFileTest, LargeAndCrossingReadsDeliverEveryByte) {
    Bytes content;
    for (int i = 0; i < 40000; ++i) {
        content.push_back(static_cast<char>(i * 7));
    }
    writeFile(dir / "in", content);
    rom::openExisting(file, (dir / "in").c_str());
    Bytes got(40000, '\0');
    rom::readBytes(file, got.data(), 5);         // through the read-ahead
    rom::readBytes(file, got.data() + 5, 20000); // read-ahead rest, then straight into place
    rom::readBytes(file, got.data() + 20005, 19995);
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_EQ(got, content);
    EXPECT_EQ(rom::position(file), 40000);
}

// Two reads in a row, the first leaving the read-ahead full, partly used, used up to one byte or
// used up; every byte must come from its place in the file.
TEST_F(ByteFileTest, ReadsAroundTheEdgeOfTheReadAheadDeliverTheFileInOrder) {
    Bytes content;
    for (int i = 0; i < 40000; ++i) {
        // Adding i>>8 shifts each 256-byte block, so two offsets a multiple of 256 apart hold
        // different bytes. A chunk delivered from the wrong place therefore fails.
        content.push_back(static_cast<char>(i * 13 + (i >> 8)));
    }
    writeFile(dir / "in", content);
    struct Case {
        std::size_t first, second;
    };
    // As the case comments say, the sizes assume a read-ahead of 16384 bytes. For example, {16380,
    // 10} leaves 4 bytes held; the second read takes those 4, refills, then takes 6 more.
    const Case cases[] = {
        {1, 1},         // both from the first fill
        {16000, 384},   // the second ends exactly at the edge
        {16383, 1},     // the last byte held
        {16382, 3},     // one more than held
        {16384, 1},     // nothing held: a refill
        {16380, 10},    // four held, six after a refill
        {16383, 16383}, // one held, the rest after a refill
        {1, 16384},     // large: what is held, then straight into place
        {16384, 16384}, // large with nothing held
    };
    for (const Case& c : cases) {
        // Reopening per case starts both reads at offset 0 with an empty read-ahead.
        rom::openExisting(file, (dir / "in").c_str());
        Bytes got(c.first + c.second, '.');
        rom::readBytes(file, got.data(), c.first);
        rom::readBytes(file, got.data() + c.first, c.second);
        EXPECT_EQ(rom::takeIoError(), 0) << c.first << "+" << c.second;
        // got starts as '.' everywhere, so any byte the reads skipped would stay '.' and fail
        // here.
        EXPECT_TRUE(got == content.substr(0, got.size())) << c.first << "+" << c.second;
        EXPECT_EQ(rom::position(file), static_cast<std::int64_t>(got.size()))
            << c.first << "+" << c.second;
        rom::close(file);
    }
}

// Asking for 5 of 3 bytes delivers the 3 and leaves the rest of the buffer untouched. It records
// 415 naming the quoted path with no system text, and the position still moves to 3.
TEST_F(ByteFileTest, ShortReadDeliversWhatThereIsAndRecords415) {
    writeFile(dir / "in", "xyz");
    rom::openExisting(file, (dir / "in").c_str());
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    rom::readBytes(file, buffer, 5);
    EXPECT_EQ(std::string(buffer, 8), "xyz.....");
    EXPECT_EQ(rom::pendingIoError().code, 415);
    EXPECT_EQ(description(), "file `" + (dir / "in") + "'");
    EXPECT_EQ(systemText(), "<none>");
    rom::takeIoError();
    EXPECT_EQ(rom::position(file), 3);
    rom::readBytes(file, buffer, 1); // one byte at the end: the buffer stays as it was
    EXPECT_EQ(rom::takeIoError(), 415);
    EXPECT_EQ(buffer[0], 'x');
}

// Even on an empty file, zero-length reads and writes record nothing and leave the size at 0.
TEST_F(ByteFileTest, ZeroByteTransfersDoNothing) {
    writeFile(dir / "f", "");
    rom::openExisting(file, (dir / "f").c_str());
    char byte = 'q';
    rom::readBytes(file, &byte, 0);
    rom::writeBytes(file, &byte, 0);
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_EQ(rom::fileSize(file), 0);
}

// Seeking to 110 on a 10-byte file and writing one byte leaves a hole of 100 zero bytes: 10 + 100
// + 1 = 111 bytes in all.
TEST_F(ByteFileTest, SeekPastTheEndExtendsWithZeros) {
    writeFile(dir / "f", "0123456789");
    rom::openExisting(file, (dir / "f").c_str());
    rom::seekTo(file, 110);
    rom::writeBytes(file, "!", 1);
    rom::close(file);
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_EQ(readFile(dir / "f"), "0123456789" + Bytes(100, '\0') + "!");
}

// The refused seek keeps the position of 1 left by the earlier one-byte read.
TEST_F(ByteFileTest, NegativeSeekRecords410AndMovesNothing) {
    writeFile(dir / "f", "abc");
    rom::openExisting(file, (dir / "f").c_str());
    char byte;
    rom::readBytes(file, &byte, 1);
    rom::seekTo(file, -1);
    EXPECT_EQ(rom::pendingIoError().code, 410);
    EXPECT_EQ(systemText(), "<none>");
    rom::takeIoError();
    EXPECT_EQ(rom::position(file), 1);
}

// With a failure pending, none of these calls does anything: read, write, seek and
// createOrTruncate. position and fileSize report 0, and the description keeps the earlier text.
// Only close still closes the file, and the content stays abc.
TEST_F(ByteFileTest, PendingFailureSilencesEverythingButClose) {
    writeFile(dir / "f", "abc");
    rom::openExisting(file, (dir / "f").c_str());
    rom::recordIoError(415, "file `earlier'", nullptr);
    char byte = '?';
    rom::readBytes(file, &byte, 1);
    rom::writeBytes(file, "zz", 2);
    rom::seekTo(file, -5);
    EXPECT_EQ(rom::position(file), 0);
    EXPECT_EQ(rom::fileSize(file), 0);
    rom::ByteFile other("myOutFile");
    rom::createOrTruncate(other, (dir / "never").c_str());
    EXPECT_FALSE(other.isOpen);
    EXPECT_FALSE(romtest::fileExists(dir / "never"));
    EXPECT_EQ(byte, '?');
    EXPECT_EQ(description(), "file `earlier'");
    rom::close(file);
    EXPECT_FALSE(file.isOpen);
    EXPECT_EQ(rom::takeIoError(), 415);
    EXPECT_EQ(readFile(dir / "f"), "abc");
}

// Bytes already in the read-ahead are not handed out while a failure is pending either; once it
// is taken, reading goes on where it stopped.
TEST_F(ByteFileTest, PendingFailureHoldsBackBytesAlreadyReadAhead) {
    writeFile(dir / "f", "abcdef");
    rom::openExisting(file, (dir / "f").c_str());
    char byte = '?';
    rom::readBytes(file, &byte, 1);
    ASSERT_EQ(byte, 'a');
    rom::recordIoError(466, "file `elsewhere'", nullptr);
    byte = '?';
    char several[3] = {'?', '?', '?'};
    rom::readBytes(file, &byte, 1);
    rom::readBytes(file, several, 3);
    EXPECT_EQ(byte, '?');
    EXPECT_EQ(std::string(several, 3), "???");
    EXPECT_EQ(rom::takeIoError(), 466);
    // The read-ahead already holds bcdef, yet the position stays at 1, so the held-back bytes come
    // next once the failure is taken.
    EXPECT_EQ(rom::position(file), 1);
    rom::readBytes(file, several, 3);
    EXPECT_EQ(std::string(several, 3), "bcd");
    EXPECT_EQ(rom::takeIoError(), 0);
}

// A missing file records 442 with the ENOENT text, and opening for reading creates nothing.
TEST_F(ByteFileTest, MissingFileRecords442AndCreatesNothing) {
    rom::openExisting(file, (dir / "missing").c_str());
    EXPECT_EQ(rom::pendingIoError().code, 442);
    EXPECT_EQ(description(), "file `" + (dir / "missing") + "'");
    EXPECT_EQ(systemText(), std::strerror(ENOENT));
    EXPECT_FALSE(romtest::fileExists(dir / "missing"));
    rom::takeIoError();
    rom::close(file); // after a failed open: nothing happens, nothing is recorded
    rom::close(file);
    EXPECT_EQ(rom::takeIoError(), 0);
}

TEST_F(ByteFileTest, DirectoriesRecord401WithTheBarePath) {
    ::mkdir((dir / "sub").c_str(), 0755);
    // Each pair is the argument and the expected description. Trailing slashes are dropped, but a
    // path of only slashes keeps one, and the description has no file `...' quoting.
    const std::pair<std::string, std::string> cases[] = {
        {dir / "sub", dir / "sub"},
        {dir / "sub///", dir / "sub"},
        {"/", "/"},
        {"///", "/"},
    };
    for (const auto& [argument, named] : cases) {
        rom::openExisting(file, argument.c_str());
        EXPECT_EQ(rom::pendingIoError().code, 401) << argument;
        EXPECT_EQ(description(), named);
        EXPECT_EQ(systemText(), "<none>");
        rom::takeIoError();
        // Creating onto a directory is refused with the same 401 as opening it.
        rom::ByteFile out("myOutFile");
        rom::createOrTruncate(out, argument.c_str());
        EXPECT_EQ(rom::takeIoError(), 401) << argument;
    }
}

// Trailing slashes after a regular file are trimmed, the file opens, and file.path holds the
// trimmed name.
TEST_F(ByteFileTest, TrailingSlashAfterAFileOpensTheFile) {
    writeFile(dir / "f", "k");
    rom::openExisting(file, (dir / "f//").c_str());
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_EQ(std::string(file.path), dir / "f");
}

// applyPathRule writes the trimmed path into out and reports whether it fits. The cases put the
// limit at 2048 characters, and out has one extra byte for the terminator.
TEST_F(ByteFileTest, PathRule) {
    const std::string limit(2048, 'p');
    struct Case {
        std::string argument;
        bool fits;
        std::string recorded;
    };
    // Trimming comes before the length check, so 2048 characters followed by 3000 slashes still
    // fits. Inner double slashes stay, and "./" becomes ".". In the last case, 2047 p's plus "/q/"
    // trims to 2049 characters, which is too long, and its first 2048 end in "/".
    const Case cases[] = {
        {"a/b/", true, "a/b"},
        {"/", true, "/"},
        {"////", true, "/"},
        {"-", true, "-"},
        {"-//", true, "-"},
        {"", true, ""},
        {"x", true, "x"},
        {"./", true, "."},
        {"a//b", true, "a//b"},
        {limit, true, limit},
        {limit + "/", true, limit},
        {limit + std::string(3000, '/'), true, limit},
        {"-" + std::string(3000, '/'), true, "-"},
        // Too long: refused, never cut to name another file; the first 2048 are kept for the
        // file description.
        {limit + "q", false, limit},
        {std::string(2047, 'p') + "/q/", false, std::string(2047, 'p') + "/"},
    };
    char out[rom::kPathLimit + 1];
    for (const Case& c : cases) {
        EXPECT_EQ(rom::applyPathRule(c.argument.c_str(), out), c.fits) << c.argument.size();
        EXPECT_EQ(std::string(out), c.recorded) << c.argument.size();
    }
}

// The path cut to 2048 characters names an existing file, which must be neither opened nor
// truncated.
TEST_F(ByteFileTest, PathsLongerThanTheLimitAreRefusedNotCut) {
    writeFile(dir / "keep.txt", "keep");
    // The assertion below shows that the first 2048 characters of longPath are exactly the
    // keep.txt path, so any cut would land on the existing file.
    const std::string longPath = romtest::pathCutTo(dir, "keep.txt", ".new");
    ASSERT_EQ(longPath.substr(0, 2048), romtest::pathCutTo(dir, "keep.txt", ""));
    const std::string tooLong = std::strerror(ENAMETOOLONG);
    rom::createOrTruncate(file, longPath.c_str());
    EXPECT_EQ(rom::pendingIoError().code, 443);
    EXPECT_EQ(systemText(), tooLong);
    // The description is the quoted form cut to 2048 characters, so the closing quote is lost.
    EXPECT_EQ(description(), ("file `" + longPath).substr(0, 2048));
    EXPECT_FALSE(file.isOpen);
    rom::takeIoError();
    rom::openExisting(file, longPath.c_str());
    EXPECT_EQ(rom::pendingIoError().code, 442);
    EXPECT_EQ(systemText(), tooLong);
    rom::takeIoError();
    const rom::ByteFile* inputs[] = {&file};
    rom::refuseInputAsOutput(longPath.c_str(), inputs, 1); // left to the creation to refuse
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_EQ(readFile(dir / "keep.txt"), "keep");
}

TEST_F(ByteFileTest, CreateTruncatesAndWritesStraightThrough) {
    writeFile(dir / "out", "old content");
    rom::createOrTruncate(file, (dir / "out").c_str());
    EXPECT_EQ(readFile(dir / "out"), "");
    rom::writeBytes(file, "new", 3);
    EXPECT_EQ(readFile(dir / "out"), "new"); // no buffering: there before close
    rom::close(file);
    EXPECT_EQ(rom::takeIoError(), 0);
    struct stat status;
    ::umask(022);
    // Setting the umask first keeps the expected 0644 from depending on the environment's umask.
    rom::createOrTruncate(file, (dir / "fresh").c_str());
    ASSERT_EQ(::stat((dir / "fresh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// /dev/full opens normally, but the failing write records 466 for it without keeping any system
// text.
TEST_F(ByteFileTest, DevFullRecords466WithoutSystemText) {
    rom::ByteFile out("myOutFile");
    rom::createOrTruncate(out, "/dev/full");
    ASSERT_EQ(rom::takeIoError(), 0);
    rom::writeBytes(out, "abc", 3);
    EXPECT_EQ(rom::pendingIoError().code, 466);
    EXPECT_EQ(systemText(), "<none>");
    EXPECT_EQ(description(), "file `/dev/full'");
}

TEST_F(ByteFileTest, PipeOnStandardInputRefusesSeekPositionAndSize) {
    int status = inChild([] {
        int ends[2];
        // The pipe already holds two bytes before it becomes standard input, so the read returns
        // without blocking.
        if (::pipe(ends) != 0 || ::write(ends[1], "pq", 2) != 2) {
            return 10;
        }
        ::dup2(ends[0], 0);
        rom::ByteFile in("myInFile");
        rom::openExisting(in, "-");
        char byte = 0;
        rom::readBytes(in, &byte, 1);
        if (rom::takeIoError() != 0 || byte != 'p') {
            return 11;
        }
        const std::string text = std::strerror(ESPIPE);
        rom::seekTo(in, 0);
        // A seek on the pipe records 431 with the ESPIPE text and the description file `-'.
        if (rom::pendingIoError().code != 431 || text != rom::pendingIoError().systemText ||
            std::string(rom::pendingIoError().description) != "file `-'") {
            return 12;
        }
        rom::takeIoError();
        // position and fileSize on the pipe each return 0 and record their own codes, 417 and 446.
        if (rom::position(in) != 0 || rom::takeIoError() != 417) {
            return 13;
        }
        if (rom::fileSize(in) != 0 || rom::takeIoError() != 446) {
            return 14;
        }
        rom::close(in); // a standard stream stays open
        // F_GETFD succeeding on descriptor 0 shows that close left standard input open.
        return ::fcntl(0, F_GETFD) == -1 ? 15 : 0;
    });
    EXPECT_EQ(status, 0);
}

// With 0 and 1 closed, opening "-//" and "" still succeed, so the failures surface only at the
// transfers. The read records 415 without system text, and the write records 466 with it,
// describing "" as file `'.
TEST_F(ByteFileTest, StandardStreamsNeedNoSystemCall) {
    int status = inChild([] {
        ::close(0);
        ::close(1);
        rom::ByteFile in("myInFile"), out("myOutFile");
        rom::openExisting(in, "-//");
        rom::createOrTruncate(out, "");
        if (rom::takeIoError() != 0 || !in.isOpen || !out.isOpen) {
            return 10;
        }
        char byte;
        rom::readBytes(in, &byte, 1);
        if (rom::pendingIoError().code != 415 || rom::pendingIoError().hasSystemText) {
            return 11;
        }
        rom::takeIoError();
        rom::writeBytes(out, "x", 1);
        if (rom::pendingIoError().code != 466 || !rom::pendingIoError().hasSystemText ||
            std::string(rom::pendingIoError().description) != "file `'") {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Each standard descriptor is closed in turn. An opened file must land on 3 or above, and the
// freed low slot must be closed again, so later output cannot reach the file.
TEST_F(ByteFileTest, FilesNeverLandOnStandardDescriptors) {
    writeFile(dir / "in", "image");
    for (int closed : {0, 1, 2}) {
        int status = inChild([&] {
            ::close(closed);
            rom::ByteFile in("myInFile");
            rom::openExisting(in, (dir / "in").c_str());
            if (rom::takeIoError() != 0 || in.descriptor < 3) {
                return 10;
            }
            if (::fcntl(closed, F_GETFD) != -1) {
                return 11; // the low descriptor was given back
            }
            if (closed == 1) {
                // With standard output closed, a message records 466 naming Output instead of
                // going into the opened file.
                rom::writeMessage("Not Nvidia ROM!\n");
                if (rom::pendingIoError().code != 466 ||
                    std::string(rom::pendingIoError().description) != "Output") {
                    return 12;
                }
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << "descriptor " << closed;
    }
    EXPECT_EQ(readFile(dir / "in"), "image");
}

// Once the output file is standard output itself, messages written after its creation are dropped.
// The pipe therefore carries only the earlier message and the five data bytes.
TEST_F(ByteFileTest, OutputOnStandardOutputSilencesMessages) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int status = inChild([&] {
        ::dup2(ends[1], 1);
        rom::writeMessage("before\n");
        rom::ByteFile out("myOutFile");
        rom::createOrTruncate(out, "-");
        rom::writeBytes(out, "BYTES", 5);
        rom::writeMessage("Processing done!\n");
        return rom::takeIoError();
    });
    ::close(ends[1]);
    char got[64];
    // The child has exited and the write end is closed, so one read collects all 12 bytes: 7 from
    // "before\n" and 5 from "BYTES".
    ssize_t n = ::read(ends[0], got, sizeof got);
    ::close(ends[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "before\nBYTES");
}

// An input read as "-" from the very file standard output goes to would take the messages:
// a device too (a ROM's), only a terminal is no file of the run.
TEST_F(ByteFileTest, AnInputOnStandardInputThatIsStandardOutputsFileSilencesMessages) {
    // Descriptors 0 and 1 share one /dev/null open, so the input read from "-" counts as the file
    // standard output carries.
    int status = inChild([] {
        int device = ::open("/dev/null", O_RDWR);
        ::dup2(device, 0);
        ::dup2(device, 1);
        rom::ByteFile in("myInFile");
        rom::openExisting(in, "-");
        return rom::takeIoError() == 0 && rom::standardOutputCarriesFile() ? 0 : 10;
    });
    EXPECT_EQ(status, 0);
}

// The same terminal on both streams does not count as a file of the run, so messages stay on. The
// test is skipped where no pseudo-terminal opens.
TEST_F(ByteFileTest, ATerminalOnBothStandardStreamsKeepsTheMessages) {
    std::string terminalPath;
    int terminal = romtest::openPseudoTerminal(terminalPath);
    if (terminal < 0) {
        GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
    }
    int status = inChild([&] {
        int other = ::open(terminalPath.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(other, 0);
        ::dup2(other, 1);
        rom::ByteFile in("myInFile");
        rom::openExisting(in, "-");
        return rom::takeIoError() == 0 && !rom::standardOutputCarriesFile() ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
    ::close(terminal);
}

// With standard output opened for appending, writes still go to the end of the file, giving
// oldnew. seekTo, however, is refused with 431 and kAppendOnlyText.
TEST_F(ByteFileTest, SeeksOnAStreamOpenForAppendingAreRefused) {
    writeFile(dir / "log", "old");
    int status = inChild([&] {
        int appending = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND);
        ::dup2(appending, 1);
        rom::ByteFile out("myOutFile");
        rom::createOrTruncate(out, "-");
        rom::writeBytes(out, "new", 3); // appending without seeking is fine
        if (rom::takeIoError() != 0) {
            return 10;
        }
        rom::seekTo(out, 0);
        const rom::PendingIoError& failure = rom::pendingIoError();
        return failure.code == 431 && std::string(failure.systemText) == rom::kAppendOnlyText ? 0
                                                                                              : 11;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir / "log"), "oldnew");
}

// The output path is a symlink to the open input, so it is refused with 443 and kSameFileText,
// naming the link. A missing path, or a different existing file, records nothing.
TEST_F(ByteFileTest, SameFileAsAnInputIsRefused) {
    writeFile(dir / "in", "abc");
    ::symlink((dir / "in").c_str(), (dir / "link").c_str());
    rom::openExisting(file, (dir / "in").c_str());
    const rom::ByteFile* inputs[] = {&file};
    rom::refuseInputAsOutput((dir / "link").c_str(), inputs, 1);
    EXPECT_EQ(rom::pendingIoError().code, 443);
    EXPECT_EQ(description(), "file `" + (dir / "link") + "'");
    EXPECT_EQ(systemText(), rom::kSameFileText);
    rom::takeIoError();
    rom::refuseInputAsOutput((dir / "other").c_str(), inputs, 1); // missing: no conflict
    writeFile(dir / "other", "x");
    rom::refuseInputAsOutput((dir / "other").c_str(), inputs, 1);
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_EQ(readFile(dir / "in"), "abc");
}

// Carries the directory through the void* context that runUnprivileged takes.
struct PermissionCase {
    std::string dir;
};

// Runs without privileges so permission bits apply. Each step returns its own status, so a failing
// step can be told apart.
int readOnlyFallback(void* context) {
    const std::string& dir = static_cast<PermissionCase*>(context)->dir;
    rom::ByteFile in("myInFile");
    rom::openExisting(in, (dir + "/readonly").c_str());
    if (rom::takeIoError() != 0) {
        return 10;
    }
    char byte = 0;
    rom::readBytes(in, &byte, 1);
    if (rom::takeIoError() != 0 || byte != 'r') {
        return 11;
    }
    rom::seekTo(in, 0);
    // The 0444 file still opened for reading, but its descriptor allows no writing, so the write
    // records 466 with the EBADF text.
    rom::writeBytes(in, "w", 1);
    if (rom::pendingIoError().code != 466 ||
        std::string(rom::pendingIoError().systemText) != std::strerror(EBADF)) {
        return 12;
    }
    rom::takeIoError();
    rom::ByteFile out("myOutFile");
    rom::createOrTruncate(out, (dir + "/readonly").c_str());
    if (rom::pendingIoError().code != 443 ||
        std::string(rom::pendingIoError().systemText) != std::strerror(EACCES)) {
        return 13;
    }
    rom::takeIoError();
    rom::ByteFile writeOnly("myOutFile");
    rom::createOrTruncate(writeOnly, (dir + "/writeonly").c_str());
    if (rom::takeIoError() != 0) {
        return 14;
    }
    rom::writeBytes(writeOnly, "new", 3);
    // The 0222 file was opened for writing only, so reading from it records 415.
    rom::readBytes(writeOnly, &byte, 1);
    if (rom::pendingIoError().code != 415) {
        return 15;
    }
    rom::takeIoError();
    rom::closeAllFiles();
    return rom::takeIoError() == 0 ? 0 : 16;
}

// Afterwards the read-only file is unchanged, and the write-only file holds only new because
// creating it truncated previous.
TEST_F(ByteFileTest, PermissionFallbacksAsAnUnprivilegedUser) {
    writeFile(dir / "readonly", "ro", 0444);
    writeFile(dir / "writeonly", "previous", 0222);
    PermissionCase context{dir.path()};
    EXPECT_EQ(romtest::runUnprivileged(readOnlyFallback, &context), 0);
    EXPECT_EQ(readFile(dir / "readonly"), "ro");
    EXPECT_EQ(readFile(dir / "writeonly"), "new");
}

} // namespace
