// The tools on files that are streams: outputs that cannot be sought, a standard input that is
// standard output's file or is named twice, pipes named by a path, and paths past their limit.
// Every run has a timeout: a tool that hangs on a pipe fails its test instead of stalling it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testsupport.h"
#include "worked_run.h"

using romtest::Bytes;
using romtest::bytes;
using romtest::fatalLine;
using romtest::fileExists;
using romtest::pathCutTo;
using romtest::readFile;
using romtest::runTool;
using romtest::TempDir;
using romtest::ToolResult;
using romtest::ToolRun;
using romtest::writeFile;

namespace {

const std::string kIllegalSeek = std::strerror(ESPIPE);

// The report of a file, named as given, that the system refuses to seek in.
std::string seekRefused(const std::string& named) {
    return "`SeekUpdate' failed on file `" + named + "' (" + kIllegalSeek + ")";
}

// A 600-byte image whose FCode program runs from 64 to 575; markin 100 and markout 200
// (hexadecimal) lie inside it.
Bytes spliceInput() {
    return romtest::image(600, 0x11, {{68, bytes({0x00, 0x00, 0x02, 0x00})}});
}

// An image with a PCI data structure of another vendor at 0x20, so that Pcimend warns too.
Bytes pciInput() {
    return romtest::image(0x40, 0x00,
                          {{0x20, bytes({'P', 'C', 'I', 'R', 0x02, 0x10, 0x50, 0x02})}});
}

// A process at the other end of a named pipe. After `delayMs` it opens the pipe for reading,
// reads up to `keep` bytes into `store` and closes it; or, with `store` empty, opens it for
// writing, writes `data` and closes it. It ends by SIGALRM when it hangs.
class FifoPeer {
  public:
    FifoPeer(const std::string& fifo, int delayMs, const std::string& store, std::size_t keep,
             const Bytes& data = "") {
        pid_ = ::fork();
        if (pid_ != 0) {
            return;
        }
        ::alarm(10);
        ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        if (store.empty()) {
            ::signal(SIGPIPE, SIG_IGN); // a write after the run has let go fails, and says so
            int to = ::open(fifo.c_str(), O_WRONLY);
            ::_exit(to >= 0 && ::write(to, data.data(), data.size()) ==
                                   static_cast<ssize_t>(data.size())
                        ? 0
                        : 1);
        }
        int from = ::open(fifo.c_str(), O_RDONLY);
        Bytes got;
        char block[4096];
        ssize_t n;
        while (got.size() < keep && (n = ::read(from, block, sizeof block)) > 0) {
            got.append(block, static_cast<std::size_t>(n));
        }
        ::close(from);
        writeFile(store, got.substr(0, keep));
        ::_exit(from >= 0 ? 0 : 1);
    }
    FifoPeer(const FifoPeer&) = delete;
    FifoPeer& operator=(const FifoPeer&) = delete;
    ~FifoPeer() { finish(); }

    // Returns once the peer waits in its open for the other end (as far as the system shows
    // it), so that a run started now finds it there.
    void awaitOpening() const {
        const std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
        for (int tries = 0; tries < 400; ++tries) {
            if (readFile(wchan) == "wait_for_partner") {
                return;
            }
            ::usleep(5000);
        }
    }

    // The peer's exit status, or -1 when a signal ended it.
    int finish() {
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

  private:
    pid_t pid_ = 0;
    int status_ = -1;
};

class Streams : public testing::Test {
  protected:
    void SetUp() override {
        writeFile(dir / "in", imgforgefixture::workedInput());
        writeFile(dir / "rom", imgforgefixture::templateImage(241));
        writeFile(dir / "splice", spliceInput());
        writeFile(dir / "part", "PART");
        writeFile(dir / "pci", pciInput());
        writeFile(dir / "mod", Bytes(30000, '\x55'));
        writeFile(dir / "data", "abc");
    }
    std::string fifo() {
        const std::string path = dir / "fifo";
        ::unlink(path.c_str());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    TempDir dir;
};

// Imgforge and Imgsplice go back to patch what they wrote. On an output that cannot be sought
// the run can never succeed, so not a byte of the image may go out before it fails.
TEST_F(Streams, OutputsThatCannotBeSoughtGetNoByteOfTheImage) {
    struct Case {
        const char* executable;
        std::vector<std::string> args;
        const char* outfile;
        bool namedFifo; // outfile is a named pipe with a reader
        const char* location;
    };
    const std::string fifoPath = dir / "fifo";
    const Case cases[] = {
        {romtest::kImgsplice,
         {"Imgsplice", dir / "splice", dir / "part", "-", "100", "200"},
         "-",
         false,
         "2a"},
        {romtest::kImgsplice,
         {"Imgsplice", dir / "splice", dir / "part", "/dev/stdout", "100", "200"},
         "/dev/stdout",
         false,
         "2a"},
        {romtest::kImgsplice,
         {"Imgsplice", dir / "splice", dir / "part", fifoPath, "100", "200"},
         fifoPath.c_str(),
         true,
         "2a"},
        {romtest::kImgforge, {"Imgforge", dir / "in", dir / "rom", "-"}, "-", false, "1d"},
        {romtest::kImgforge,
         {"Imgforge", dir / "in", dir / "rom", "/dev/stdout"},
         "/dev/stdout",
         false,
         "1d"},
        {romtest::kImgforge,
         {"Imgforge", dir / "in", dir / "rom", fifoPath},
         fifoPath.c_str(),
         true,
         "1d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.outfile);
        ToolRun run;
        run.args = c.args;
        run.timeoutSeconds = 10;
        std::optional<FifoPeer> reader;
        if (c.namedFifo) {
            fifo();
            reader.emplace(fifoPath, 0, dir / "got", SIZE_MAX);
            reader->awaitOpening();
        }
        ToolResult result = runTool(c.executable, run); // else standard output is a pipe
        if (reader) {
            EXPECT_EQ(reader->finish(), 0);
            EXPECT_EQ(readFile(dir / "got"), "");
        }
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fatalLine(c.args[0], seekRefused(c.outfile), 431, c.location));
        EXPECT_EQ(result.exitCode, 42);
    }
}

// A pipe that a tool must seek in (the outfile of Imgforge and Imgsplice, Pcimend's modfile)
// can only end the run in 431. The open must not wait for a peer that may never come: it is
// opened both ways, which never waits, refused at its first seek, and a peer already there is let
// go, a reader seeing the end of the pipe without a byte.
TEST_F(Streams, APipeThatMustBeSoughtIsRefusedAtOnce) {
    enum class Peer { None, Reader, Writer };
    // The unprivileged settings run the tool as another user than the FIFO's.
    enum class Setting {
        Plain,
        StdinPipe, // standard input is a pipe with data
        ReadOnly,  // unprivileged, the FIFO of mode 0644: the run may only read it
        WriteOnly  // unprivileged, the FIFO of mode 0622: the run may only write it
    };
    struct Case {
        const char* executable;
        std::vector<std::string> args; // "FIFO" stands for the named pipe
        Peer peer;
        Setting setting;
        std::string report;
        int code;
        const char* location;
        const char* out;
    };
    const std::string fifoPath = dir / "fifo";
    auto denied = [](const std::string& named, const char* way) {
        return "cannot open file `" + named + "' for " + way + " (" + std::strerror(EACCES) + ")";
    };
    const std::string splice = dir / "splice", part = dir / "part", in = dir / "in",
                      rom = dir / "rom", pci = dir / "pci";
    const char* const warning = "Not Nvidia ROM!\n";
    // clang-format off
    const Case cases[] = {
        {romtest::kImgsplice, {"Imgsplice", splice, part, "FIFO", "100", "200"}, Peer::None,
         Setting::Plain, seekRefused(fifoPath), 431, "2a", ""},
        {romtest::kImgforge, {"Imgforge", in, rom, "FIFO"}, Peer::None,
         Setting::Plain, seekRefused(fifoPath), 431, "1d", ""},
        // The run's own standard input holds the write end: no matter, the pipe cannot serve.
        {romtest::kImgsplice, {"Imgsplice", splice, part, "/dev/stdin", "50", "60"}, Peer::None,
         Setting::StdinPipe, seekRefused("/dev/stdin"), 431, "2a", ""},
        {romtest::kImgforge, {"Imgforge", in, rom, "/dev/stdin"}, Peer::None,
         Setting::StdinPipe, seekRefused("/dev/stdin"), 431, "1d", ""},
        {romtest::kPcimend, {"Pcimend", pci, "FIFO"}, Peer::None,
         Setting::Plain, seekRefused(fifoPath), 431, "1c", warning},
        {romtest::kPcimend, {"Pcimend", pci, "FIFO"}, Peer::Reader,
         Setting::Plain, seekRefused(fifoPath), 431, "1c", warning},
        {romtest::kPcimend, {"Pcimend", pci, "FIFO"}, Peer::Writer,
         Setting::Plain, seekRefused(fifoPath), 431, "1c", warning},
        // `Pcimend pci /dev/stdout | cat`: modfile is standard output, so the warning is withheld.
        {romtest::kPcimend, {"Pcimend", pci, "/dev/stdout"}, Peer::None,
         Setting::Plain, seekRefused("/dev/stdout"), 431, "1c", ""},
        // Granted one way only, the pipe is opened that way without waiting: a reader there
        // is let go all the same, and without one an output pipe is refused by its open.
        {romtest::kImgsplice, {"Imgsplice", splice, part, "FIFO", "100", "200"}, Peer::Reader,
         Setting::WriteOnly, seekRefused(fifoPath), 431, "2a", ""},
        {romtest::kImgforge, {"Imgforge", in, rom, "FIFO"}, Peer::Reader,
         Setting::WriteOnly, seekRefused(fifoPath), 431, "1d", ""},
        {romtest::kImgsplice, {"Imgsplice", splice, part, "FIFO", "100", "200"}, Peer::None,
         Setting::WriteOnly, seekRefused(fifoPath), 431, "15", ""},
        {romtest::kPcimend, {"Pcimend", pci, "FIFO"}, Peer::None,
         Setting::ReadOnly, seekRefused(fifoPath), 431, "1c", warning},
        // A pipe that may not be written by an output, or not be read by modfile, is refused
        // by its open, at once too.
        {romtest::kImgsplice, {"Imgsplice", splice, part, "FIFO", "100", "200"}, Peer::None,
         Setting::ReadOnly, denied(fifoPath, "writing"), 443, "15", ""},
        {romtest::kPcimend, {"Pcimend", pci, "FIFO"}, Peer::None,
         Setting::WriteOnly, denied(fifoPath, "reading"), 442, "11", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        ToolRun run;
        run.args = c.args;
        for (std::string& arg : run.args) {
            arg = arg == "FIFO" ? fifoPath : arg;
        }
        SCOPED_TRACE(c.report);
        run.timeoutSeconds = 10;
        run.unprivileged = c.setting == Setting::ReadOnly || c.setting == Setting::WriteOnly;
        if (c.setting == Setting::StdinPipe) {
            run.input = ToolRun::Input::Data;
            run.stdinData = "abc";
        }
        fifo();
        if (run.unprivileged) {
            ASSERT_EQ(::chmod(fifoPath.c_str(), c.setting == Setting::ReadOnly ? 0644 : 0622), 0);
        }
        std::optional<FifoPeer> peer;
        if (c.peer == Peer::Reader) {
            peer.emplace(fifoPath, 0, dir / "got", SIZE_MAX);
        } else if (c.peer == Peer::Writer) {
            peer.emplace(fifoPath, 0, "", 0, "abc");
        }
        if (peer) {
            peer->awaitOpening();
        }
        ToolResult result = runTool(c.executable, run);
        if (c.peer == Peer::Reader) {
            EXPECT_EQ(peer->finish(), 0);
            EXPECT_EQ(readFile(dir / "got"), "");
        } else if (c.peer == Peer::Writer) {
            EXPECT_GE(peer->finish(), 0); // let go: its write went in, or failed on the closed pipe
        }
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, fatalLine(run.args[0], c.report, c.code, c.location));
        EXPECT_EQ(result.exitCode, 42);
        struct stat status;
        EXPECT_TRUE(::stat(fifoPath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
    }
}

TEST_F(Streams, ATerminalAsOutputGetsNoByteOfTheImage) {
    std::string terminalPath;
    int terminal = romtest::openPseudoTerminal(terminalPath);
    if (terminal < 0) {
        GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
    }
    ToolRun run;
    run.args = {"Imgsplice", dir / "splice", dir / "part", "-", "100", "200"};
    run.output = ToolRun::Output::File;
    run.stdoutPath = terminalPath;
    ToolResult result = runTool(romtest::kImgsplice, run);
    EXPECT_EQ(result.err, fatalLine("Imgsplice", seekRefused("-"), 431, "2a"));
    EXPECT_EQ(result.exitCode, 42);
    char got[16];
    EXPECT_LT(::read(terminal, got, sizeof got), 0); // nothing reached the terminal
    ::close(terminal);
}

// A device that can be sought is an output like any other.
TEST_F(Streams, DevNullAsOutputCompletes) {
    ToolResult result =
        runTool(romtest::kImgforge, {"Imgforge", dir / "in", dir / "rom", "/dev/null"});
    EXPECT_EQ(result.out, "Processing done!\n");
    EXPECT_EQ(result.exitCode, 0);
    result = runTool(romtest::kImgsplice,
                     {"Imgsplice", dir / "splice", dir / "part", "/dev/null", "100", "200"});
    EXPECT_EQ(result.out, "Processing done!\n");
    EXPECT_EQ(result.exitCode, 0);
}

// `Tool - ... < data >> data`: the input read from standard input is standard output's file,
// and a message would be appended to it.
TEST_F(Streams, NoMessageGoesIntoAnInputReadFromStandardInput) {
    struct Case {
        const char* executable;
        std::vector<std::string> args;
        std::string input; // the file on both standard streams
    };
    const Case cases[] = {
        {romtest::kTokwrap, {"Tokwrap", "-", dir / "frag"}, dir / "data"},
        {romtest::kImgforge, {"Imgforge", "-", dir / "rom", dir / "out"}, dir / "in"},
        {romtest::kImgforge, {"Imgforge", "", dir / "rom", dir / "out"}, dir / "in"},
        {romtest::kImgsplice,
         {"Imgsplice", "-", dir / "part", dir / "out", "100", "200"},
         dir / "splice"},
        {romtest::kPcimend, {"Pcimend", "-", dir / "mod"}, dir / "pci"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.input);
        const Bytes before = readFile(c.input);
        ToolRun run;
        run.args = c.args;
        run.input = ToolRun::Input::File;
        run.stdinPath = c.input;
        run.output = ToolRun::Output::Append;
        run.stdoutPath = c.input;
        ToolResult result = runTool(c.executable, run);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(readFile(c.input), before);
    }
    EXPECT_EQ(readFile(dir / "frag"), bytes({0x12, 0x03, 'a', 'b', 'c', 0x01, 0x15, 0x01, 0x12}));
    EXPECT_EQ(readFile(dir / "mod").substr(38, 2), bytes({0x50, 0x02}));
}

// Two arguments on descriptor 0 would share its offset, each reading where the other left
// it: the second is refused before anything is created or written.
TEST_F(Streams, StandardInputServesOneArgumentOfARun) {
    struct Case {
        const char* executable;
        std::vector<std::string> args;
        std::string stdinFile;
        std::string refused; // the path as given
        const char* location;
    };
    const Case cases[] = {
        {romtest::kPcimend, {"Pcimend", "-", "-"}, dir / "pci", "-", "11"},
        {romtest::kPcimend, {"Pcimend", "", "-"}, dir / "pci", "-", "11"},
        {romtest::kImgforge, {"Imgforge", "-", "-", dir / "out"}, dir / "in", "-", "11"},
        {romtest::kImgforge, {"Imgforge", "-", "", dir / "out"}, dir / "in", "", "11"},
        {romtest::kImgsplice,
         {"Imgsplice", "-", "-", dir / "out", "100", "200"},
         dir / "splice",
         "-",
         "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " '" + c.args[1] + "' '" + c.args[2] + "'");
        const Bytes before = readFile(c.stdinFile);
        ToolRun run;
        run.args = c.args;
        run.input = ToolRun::Input::File;
        run.stdinPath = c.stdinFile;
        ToolResult result = runTool(c.executable, run);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fatalLine(c.args[0],
                                        "cannot open file `" + c.refused +
                                            "' for reading (standard input is already in use)",
                                        442, c.location));
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(readFile(c.stdinFile), before);
        EXPECT_FALSE(fileExists(dir / "out"));
    }
}

// Holding both ends of a pipe, a tool would never see the end of its input, and would write
// into a pipe that it reads itself: the bytes lost, or the run hung once the pipe is full.
TEST_F(Streams, AnOutputPipeNamedByAPathWaitsForItsReader) {
    const std::string path = fifo();
    FifoPeer reader(path, 300, dir / "got", SIZE_MAX); // comes after the tool has started
    ToolRun run;
    run.args = {"Tokwrap", dir / "data", path};
    run.timeoutSeconds = 10;
    ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_EQ(readFile(dir / "got"), bytes({0x12, 0x03, 'a', 'b', 'c', 0x01, 0x15, 0x01, 0x12}));
    EXPECT_EQ(result.out, "Tokenizing done!\n");
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(Streams, AReaderThatQuitsEndsTheRunByTheBrokenPipeSignal) {
    writeFile(dir / "big", Bytes(300000, 'b'));
    const std::string path = fifo();
    FifoPeer reader(path, 0, dir / "got", 10);
    ToolRun run;
    run.args = {"Tokwrap", dir / "big", path};
    run.timeoutSeconds = 10;
    ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_EQ(result.signal, SIGPIPE);

    // Standard output named by a path, on a pipe whose reader has gone.
    run.args = {"Tokwrap", dir / "data", "/dev/stdout"};
    run.output = ToolRun::Output::BrokenPipe;
    result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.signal, SIGPIPE);
}

TEST_F(Streams, AnInputPipeNamedByAPathEndsWhenItsWriterCloses) {
    const std::string path = fifo();
    FifoPeer writer(path, 0, "", 0, "abc");
    ToolRun run;
    run.args = {"Imgforge", path, dir / "rom", dir / "out"};
    run.timeoutSeconds = 10;
    ToolResult result = runTool(romtest::kImgforge, run);
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(result.err,
              fatalLine("Imgforge",
                        "cannot read all the data from file `" + path + "' in `BlockRead'", 415,
                        "1d"));
    EXPECT_EQ(result.exitCode, 42);

    // printf abc | Imgforge /dev/stdin rom out
    run.args = {"Imgforge", "/dev/stdin", dir / "rom", dir / "out"};
    run.input = ToolRun::Input::Data;
    run.stdinData = "abc";
    result = runTool(romtest::kImgforge, run);
    EXPECT_EQ(result.err,
              fatalLine("Imgforge",
                        "cannot read all the data from file `/dev/stdin' in `BlockRead'", 415,
                        "1d"));
    EXPECT_EQ(result.exitCode, 42);
}

// Named by a path, a pipe that one of the run's own standard streams holds at its other end:
// read, it would never end, since the run holds its write end; written, the run would be its
// only reader, and the bytes would be lost.
TEST_F(Streams, APipeTheRunHoldsAtItsOtherEndIsRefused) {
    const std::string ownPipe = "the run holds the other end of this pipe";
    ToolRun run;
    run.args = {"Tokwrap", dir / "data", "/dev/stdin"};
    run.input = ToolRun::Input::Data;
    run.stdinData = "abc";
    run.timeoutSeconds = 10;
    ToolResult result = runTool(romtest::kTokwrap, run);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              fatalLine("Tokwrap", "cannot open file `/dev/stdin' for writing (" + ownPipe + ")",
                        443, "13"));
    EXPECT_EQ(result.exitCode, 42);

    run = ToolRun{};
    run.args = {"Imgforge", "/dev/stdout", dir / "rom", dir / "out"}; // standard output a pipe
    run.timeoutSeconds = 10;
    result = runTool(romtest::kImgforge, run);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              fatalLine("Imgforge", "cannot open file `/dev/stdout' for reading (" + ownPipe + ")",
                        442, "10"));
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_FALSE(fileExists(dir / "out"));
}

// Standard output's offset is the shell's too: Imgforge, which ends by patching its template,
// leaves it at the end of the image, so that what the shell writes next follows the image.
TEST_F(Streams, ImgforgeLeavesStandardOutputAtTheEndOfTheImage) {
    ToolResult result =
        runTool("/bin/bash", {"bash", "-c", "{ \"$0\" \"$1\" \"$2\" -; printf AFTER; } > \"$3\"",
                              romtest::kImgforge, dir / "in", dir / "rom", dir / "both"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(dir / "both"), imgforgefixture::workedOutput() + "AFTER");
}

// Cut to its first 2048 characters, a longer path names another file: it is refused, and that
// other file is neither opened nor truncated.
TEST_F(Streams, PathsLongerThanTheLimitAreRefusedNotCut) {
    writeFile(dir / "keep.txt", "keep");
    const std::string tooLong = pathCutTo(dir, "keep.txt", ".new");
    ASSERT_EQ(tooLong.substr(0, 2048), pathCutTo(dir, "keep.txt", ""));
    struct Case {
        const char* executable;
        std::vector<std::string> args;
        const char* report; // "%" stands for the file description
        int code;
        const char* location;
    };
    const Case cases[] = {
        {romtest::kTokwrap,
         {"Tokwrap", dir / "data", tooLong},
         "cannot open % for writing",
         443,
         "13"},
        {romtest::kTokwrap,
         {"Tokwrap", tooLong, dir / "frag"},
         "cannot open % for reading",
         442,
         "10"},
        {romtest::kImgforge,
         {"Imgforge", dir / "in", dir / "rom", tooLong},
         "cannot open % for writing",
         443,
         "1d"},
        {romtest::kImgforge,
         {"Imgforge", dir / "in", tooLong, dir / "out"},
         "cannot open % for reading",
         442,
         "11"},
        {romtest::kImgsplice,
         {"Imgsplice", dir / "splice", dir / "part", tooLong, "100", "200"},
         "cannot open % for writing",
         443,
         "15"},
        {romtest::kPcimend,
         {"Pcimend", dir / "pci", tooLong},
         "cannot open % for reading",
         442,
         "11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.report);
        ToolResult result = runTool(c.executable, c.args);
        std::string report = c.report;
        report.replace(report.find('%'), 1, ("file `" + tooLong).substr(0, 2048));
        report += " (" + std::string(std::strerror(ENAMETOOLONG)) + ") (error #" +
                  std::to_string(c.code) + " at " + c.location + ")";
        EXPECT_EQ(result.err, c.args[0] + ": " + report.substr(0, 2048) + "\n");
        EXPECT_EQ(result.exitCode, 42);
        EXPECT_EQ(readFile(dir / "keep.txt"), "keep");
        EXPECT_FALSE(fileExists(dir / "frag"));
        EXPECT_FALSE(fileExists(dir / "out"));
    }

    // 2048 characters, and a trailing slash that drops, are within the limit.
    const std::string atLimit = pathCutTo(dir, "data", "/");
    ASSERT_EQ(atLimit.size(), 2049u);
    ToolResult result = runTool(romtest::kTokwrap, {"Tokwrap", atLimit, dir / "frag"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(dir / "frag"), bytes({0x12, 0x03, 'a', 'b', 'c', 0x01, 0x15, 0x01, 0x12}));
}

} // namespace
