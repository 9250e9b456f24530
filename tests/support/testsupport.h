// Shared test support: temporary folders, byte fixtures and running a built tool as a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace romtest {

extern const char* const kImgforge;
extern const char* const kImgsplice;
extern const char* const kTokwrap;
extern const char* const kPcimend;

// Bytes as a string, so that fixtures and outputs compare and print alike.
using Bytes = std::string;
Bytes bytes(std::initializer_list<int> values);

// The error texts of the fatal error line, written out here apart from the tools' own table so
// that tests check it rather than restate it; each holds one "%" for the file. Null for a code
// without a text.
const char* expectedErrorText(int code);

// The fatal error line of `tool` for a report (error text with its file, and the system's text
// where there is one), the code and the error location.
std::string fatalLine(const std::string& tool, const std::string& report, int code,
                      const char* location);

// A fixture built from a fill byte and (offset, bytes) patches, so each case shows what it sets.
struct Patch {
    std::size_t offset;
    Bytes content;
};
Bytes image(std::size_t length, unsigned char fill, std::initializer_list<Patch> patches);
// `base` with patches over it; it grows with `fill` where a patch lies past its end.
Bytes overlay(Bytes base, const std::vector<Patch>& patches, unsigned char fill = 0xFF);
// `count` bytes counting up from `first`, so that every copied byte shows where it came from.
Bytes ramp(int first, std::size_t count);

// A fresh folder under /tmp, open to every user (for the unprivileged runs), removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void writeFile(const std::string& path, const Bytes& content, unsigned mode = 0644);
// A path of "./" steps from `dir` whose first 2048 characters name `existing` in it, followed
// by `more`: with `more` not empty, a path that names another file once cut to 2048.
std::string pathCutTo(const TempDir& dir, const std::string& existing, const std::string& more);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// Opens a pseudo-terminal: returns its controlling end, non-blocking, and sets `terminalPath` to
// its terminal end, checked to open. Returns -1, errno set, where the machine has none to give
// (a chroot without /dev/pts): the caller skips its test.
int openPseudoTerminal(std::string& terminalPath);

struct ToolRun {
    std::vector<std::string> args; // position 0 included; empty for an empty argument list
    enum class Input { Null, Data, File, Closed } input = Input::Null;
    Bytes stdinData;       // Input::Data, fed through a pipe
    std::string stdinPath; // Input::File
    // BrokenPipe: a pipe whose reading end is already closed.
    enum class Output {
        Capture,
        File,
        Append,
        Closed,
        DevFull,
        BrokenPipe
    } output = Output::Capture;
    std::string stdoutPath; // Output::File (opened for writing without truncation) or Append
    long stdoutOffset = 0;  // Output::File: where the stream stands when the tool starts
    bool closeStderr = false;
    bool unprivileged = false;            // run as uid/gid 65534
    std::vector<std::string> environment; // added NAME=value entries
    // A tool that hangs is ended by SIGALRM after this many seconds, so that the test fails
    // rather than stalls.
    unsigned timeoutSeconds = 30;
};

struct ToolResult {
    Bytes out;
    Bytes err;
    int exitCode = -1; // -1 when ended by a signal
    int signal = 0;
};

ToolResult runTool(const char* executable, const ToolRun& run);
ToolResult runTool(const char* executable, std::vector<std::string> args);

// Runs `action` in a child process dropped to uid/gid 65534; returns its exit status
// (the action's return value), or -1 when the child did not exit normally.
int runUnprivileged(int (*action)(void*), void* context);

} // namespace romtest
