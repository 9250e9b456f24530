/*
 * Builds byte fixtures, temporary folders and files for tests, and runs a built tool as a child
 * process with chosen standard streams, collecting its output and how it ended. runTool opens the
 * executable before forking. The child then wires its streams as the ToolRun asks, may drop to
 * uid/gid 65534, and execs through that descriptor. The parent polls the stdout and stderr pipes
 * while feeding stdin data, and reaps the child once all three are done. TempDir is made writable
 * by every user so that these unprivileged children can work in it.
 */
#include "testsupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace romtest {

const char* const kImgforge = IMGFORGE_PATH;
const char* const kImgsplice = IMGSPLICE_PATH;
const char* const kTokwrap = TOKWRAP_PATH;
const char* const kPcimend = PCIMEND_PATH;

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void childFailure(const char* what) {
    // The child has no test framework: say what went wrong and end with a status no tool uses.
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    ::_exit(127);
}

void dropPrivileges() {
    // setgroups and setgid need privilege, so they must come before setuid; clearing supplementary
    // groups first leaves none of the caller's groups in force.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        childFailure("testsupport: cannot drop privileges\n");
    }
}

// When the descriptor already is the target it is left alone, since closing it after a dup2 onto
// itself would close the target too.
void placeOn(int descriptor, int target) {
    if (descriptor != target) {
        if (::dup2(descriptor, target) < 0) {
            childFailure("testsupport: dup2 failed\n");
        }
        ::close(descriptor);
    }
}

} // namespace

// A linear scan of a fixed table; a code that is not listed, such as 400, yields null.
const char* expectedErrorText(int code) {
    static const std::pair<int, const char*> kTexts[] = {
        {401, "cannot open directory `%'"},
        {410, "attempt to access elements before beginning of random access %"},
        {415, "cannot read all the data from % in `BlockRead'"},
        {417, "`Position' or `FilePos' could not get file position of %"},
        {418, "error while closing %"},
        {431, "`SeekUpdate' failed on %"},
        {442, "cannot open % for reading"},
        {443, "cannot open % for writing"},
        {446, "cannot get the size of %"},
        {464, "error when reading from %"},
        {466, "error when writing to %"},
        {467, "cannot write all the data to %"},
        {490, "more than 252 calls in the top-level scripts of %"},
        {491, "new image too large for 16-bit positions in %"},
        {492, "the new FCode length does not fit in 24 bits for %"},
        {493, "% is not a hexadecimal number of 1 to 8 digits"},
        {494, "the marks do not lie within the FCode program of %"},
        {495, "calls inside called scripts were not followed in %"},
    };
    for (const auto& [known, text] : kTexts) {
        if (known == code) {
            return text;
        }
    }
    return nullptr;
}

Bytes bytes(std::initializer_list<int> values) {
    Bytes result;
    for (int value : values) {
        // Values above 127 wrap into char, so 0xFF is stored as the same byte.
        result.push_back(static_cast<char>(value));
    }
    return result;
}

Bytes image(std::size_t length, unsigned char fill, std::initializer_list<Patch> patches) {
    return overlay(Bytes(length, static_cast<char>(fill)), patches, fill);
}

Bytes overlay(Bytes base, const std::vector<Patch>& patches, unsigned char fill) {
    for (const Patch& patch : patches) {
        // A patch of 4 bytes at offset 10 on a 12-byte base grows it to 14; one at offset 20 grows
        // it to 24, and the gap from 12 to 19 is filled with `fill`.
        if (patch.offset + patch.content.size() > base.size()) {
            base.resize(patch.offset + patch.content.size(), static_cast<char>(fill));
        }
        base.replace(patch.offset, patch.content.size(), patch.content);
    }
    return base;
}

Bytes ramp(int first, std::size_t count) {
    Bytes result;
    for (std::size_t i = 0; i < count; ++i) {
        // Wraps past 255: first 250 with count 10 gives 250 to 255, then 0 to 3.
        result.push_back(static_cast<char>((first + static_cast<int>(i)) & 0xFF));
    }
    return result;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/romtest.XXXXXX";
    // mkdtemp rewrites the XXXXXX in the array itself and creates the folder 0700, hence the
    // chmod.
    if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0777) != 0) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const Bytes& content, unsigned mode) {
    // Created 0600 and set to `mode` only after writing, with fchmod, which the umask does not
    // touch; an existing file is truncated and keeps its mode until then.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (descriptor < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t put = ::write(descriptor, content.data() + done, content.size() - done);
        // Short writes are resumed; a write of zero or an error throws.
        if (put <= 0) {
            ::close(descriptor);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(put);
    }
    ::fchmod(descriptor, mode);
    ::close(descriptor);
}

// Tool "T", report "R", code 442, location "L" give "T: R (error #442 at L)" and a newline.
std::string fatalLine(const std::string& tool, const std::string& report, int code,
                      const char* location) {
    return tool + ": " + report + " (error #" + std::to_string(code) + " at " + location + ")\n";
}

std::string pathCutTo(const TempDir& dir, const std::string& existing, const std::string& more) {
    std::string prefix = dir.path() + "/";
    // Each "./" adds 2 characters; when the total is odd it stops at 2047 and a lone "/" makes it
    // exactly 2048, so `existing` always ends at character 2048.
    while (prefix.size() + existing.size() < 2048) {
        prefix += prefix.size() + existing.size() == 2047 ? "/" : "./";
    }
    return prefix + existing + more;
}

Bytes readFile(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    Bytes content;
    char block[65536];
    ssize_t got;
    // A read error ends the loop like end of file, returning what was read so far.
    while ((got = ::read(descriptor, block, sizeof block)) > 0) {
        content.append(block, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return content;
}

bool fileExists(const std::string& path) {
    struct stat status;
    // lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &status) == 0;
}

int openPseudoTerminal(std::string& terminalPath) {
    // O_NOCTTY keeps the test process from taking it as its controlling terminal.
    int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (controller < 0) {
        return -1;
    }
    const char* name = nullptr;
    int terminal = -1;
    if (::grantpt(controller) == 0 && ::unlockpt(controller) == 0 &&
        (name = ::ptsname(controller)) != nullptr &&
        (terminal = ::open(name, O_RDWR | O_NOCTTY)) >= 0) {
        ::close(terminal);
        terminalPath = name;
        return controller;
    }
    // close may change errno, so the failing call's value is restored for the caller.
    int savedError = errno;
    ::close(controller);
    errno = savedError;
    return -1;
}

ToolResult runTool(const char* executable, std::vector<std::string> args) {
    ToolRun run;
    run.args = std::move(args);
    return runTool(executable, run);
}

ToolResult runTool(const char* executable, const ToolRun& run) {
    // A tool that ends before taking all of its standard input must not end the test run.
    ::signal(SIGPIPE, SIG_IGN);
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    // O_CLOEXEC makes the child's spare ends vanish at exec; a child still holding the stdin
    // pipe's writing end would never see end of file on its input.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
        (run.input == ToolRun::Input::Data && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("cannot make pipes");
    }
    // Opened before the fork, as root, so that an unprivileged child still reaches the binary.
    int program = ::open(executable, O_RDONLY | O_CLOEXEC);
    if (program < 0) {
        throw std::runtime_error(std::string("cannot open ") + executable);
    }
    // Built in the parent before the fork; added entries come after every inherited one.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), run.environment.begin(), run.environment.end());
    std::vector<char*> argv, envp;
    for (const std::string& arg : run.args) {
        // argv points into run.args, which outlives the exec; empty args give an argv of just the
        // null entry.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        int input = -1;
        switch (run.input) {
        case ToolRun::Input::Null:
            input = ::open("/dev/null", O_RDONLY);
            break;
        case ToolRun::Input::Data:
            input = inPipe[0];
            break;
        case ToolRun::Input::File:
            input = ::open(run.stdinPath.c_str(), O_RDONLY);
            break;
        case ToolRun::Input::Closed:
            break;
        }
        int output = -1;
        switch (run.output) {
        case ToolRun::Output::Capture:
            output = outPipe[1];
            break;
        case ToolRun::Output::File:
            // Neither created nor truncated: the file must exist, and bytes past what the tool
            // writes remain.
            output = ::open(run.stdoutPath.c_str(), O_WRONLY);
            if (output >= 0 && run.stdoutOffset != 0 &&
                ::lseek(output, run.stdoutOffset, SEEK_SET) < 0) {
                output = -1;
            }
            break;
        case ToolRun::Output::Append:
            output = ::open(run.stdoutPath.c_str(), O_WRONLY | O_APPEND);
            break;
        case ToolRun::Output::DevFull:
            output = ::open("/dev/full", O_WRONLY);
            break;
        case ToolRun::Output::BrokenPipe: {
            int ends[2];
            // With the reading end closed, any write to this end fails with a broken pipe.
            if (::pipe(ends) == 0) {
                ::close(ends[0]);
                output = ends[1];
            }
            break;
        }
        case ToolRun::Output::Closed:
            break;
        }
        // A Closed stream is expected to have no descriptor; every other mode must have one.
        if ((run.input != ToolRun::Input::Closed && input < 0) ||
            (run.output != ToolRun::Output::Closed && output < 0)) {
            childFailure("testsupport: cannot open a standard stream\n");
        }
        placeOn(errPipe[1], STDERR_FILENO);
        if (input >= 0) {
            placeOn(input, STDIN_FILENO);
        } else {
            ::close(STDIN_FILENO);
        }
        if (output >= 0) {
            placeOn(output, STDOUT_FILENO);
        } else {
            ::close(STDOUT_FILENO);
        }
        // Closed after the pipe is placed, so any later childFailure message is lost.
        if (run.closeStderr) {
            ::close(STDERR_FILENO);
        }
        // Dropped only after the stream files are opened, so those opens use the caller's
        // privileges.
        if (run.unprivileged) {
            dropPrivileges();
        }
        ::alarm(run.timeoutSeconds); // kept across the exec
        ::fexecve(program, argv.data(), envp.data());
        // Reached only when fexecve fails.
        childFailure("testsupport: cannot run the tool\n");
    }
    ::close(program);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (inPipe[0] >= 0) {
        ::close(inPipe[0]);
    }

    ToolResult result;
    std::size_t fed = 0;
    int stdinWriter = inPipe[1];
    // No data to feed: close at once so the tool reads end of file.
    if (stdinWriter >= 0 && run.stdinData.empty()) {
        ::close(stdinWriter);
        stdinWriter = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || stdinWriter >= 0) {
        // poll ignores a negative descriptor, so streams already finished drop out.
        pollfd watched[3] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                             {errOpen ? errPipe[0] : -1, POLLIN, 0},
                             {stdinWriter, POLLOUT, 0}};
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char block[65536];
        for (int i = 0; i < 2; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            // POLLHUP also wakes this; a read of 0 or an error marks the stream finished.
            ssize_t got = ::read(watched[i].fd, block, sizeof block);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(block, static_cast<std::size_t>(got));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
        if (stdinWriter >= 0 && watched[2].revents != 0) {
            ssize_t put =
                ::write(stdinWriter, run.stdinData.data() + fed, run.stdinData.size() - fed);
            if (put > 0) {
                fed += static_cast<std::size_t>(put);
            }
            // With SIGPIPE ignored here, a tool that stops reading makes the write fail rather
            // than kill the test; the writer is then closed.
            if (put <= 0 || fed == run.stdinData.size()) {
                ::close(stdinWriter);
                stdinWriter = -1;
            }
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    // Retried on EINTR until the child is reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A signalled child leaves exitCode at -1.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

int runUnprivileged(int (*action)(void*), void* context) {
    pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        // The action runs on the child's copy of memory, so its changes never reach the parent;
        // only its return value, cut to 0 to 255 by the exit status, comes back.
        dropPrivileges();
        ::_exit(action(context));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace romtest
