/*
 * Runs a tool's rows under the preloaded fault shim and checks what each run leaves. prepare
 * writes the tool's files into a temporary folder and maps file-key arguments to paths. faultOf
 * turns a row's description into a faultshim::Fault. runRow runs the tool, compares standard
 * output, standard error (built by fatalLine), exit status and files (expectFiles), then reads the
 * shim's call counts. closesBeforeTheFatalLine forks and execs the tool itself and returns the
 * shim's count of closes.
 */
#include "toolfault.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "shimsupport.h"

extern char** environ;

namespace toolfault {
namespace {

// Splits on whitespace; empty or blank text gives an empty vector.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    std::string word;
    while (in >> word) {
        result.push_back(word);
    }
    return result;
}

// Writes the tool's files into `folder` and returns its argument list with their paths.
std::vector<std::string> prepare(const Tool& tool, const std::string& folder) {
    for (const auto& [key, content] : tool.files) {
        romtest::writeFile(pathOf(folder, key), content);
    }
    std::vector<std::string> args;
    for (const std::string& arg : tool.args) {
        // The output key need not be in files, so it is checked separately; with output "OUT", the
        // argument "OUT" becomes folder/OUT.bin.
        bool isFile = tool.files.count(arg) != 0 || arg == tool.output;
        args.push_back(isFile ? pathOf(folder, arg) : arg);
    }
    return args;
}

// An empty description returns a default Fault whose empty call makes runRow skip its count check;
// otherwise parts.at throws when fewer than four words are given.
faultshim::Fault faultOf(const Tool& tool, const std::string& description,
                         const std::string& folder) {
    faultshim::Fault fault;
    std::vector<std::string> parts = words(description);
    if (parts.empty()) {
        return fault;
    }
    fault.call = parts.at(0);
    const std::string& target = parts.at(1);
    // A file or output key becomes a path, "*" leaves path and descriptor at their defaults, and
    // anything else is read by stoi as a descriptor number.
    if (tool.files.count(target) != 0 || target == tool.output) {
        fault.path = pathOf(folder, target);
    } else if (target != "*") {
        fault.descriptor = std::stoi(target);
    }
    fault.nth = std::stoi(parts.at(2));
    fault.actions = parts.at(3);
    return fault;
}

// No input may change, whatever happened; the output holds what the row says.
void expectFiles(const Tool& tool, long kept, const std::string& folder) {
    for (const auto& [key, content] : tool.files) {
        if (key != tool.output) {
            EXPECT_EQ(romtest::readFile(pathOf(folder, key)), content) << key << " changed";
        }
    }
    std::string output = pathOf(folder, tool.output);
    // kAbsent is tested before existence, since only it expects no file.
    if (kept == kAbsent) {
        EXPECT_FALSE(romtest::fileExists(output));
    } else if (!romtest::fileExists(output)) {
        ADD_FAILURE() << tool.output << " is missing";
    } else if (kept == kUntouched) {
        EXPECT_EQ(romtest::readFile(output), tool.files.at(tool.output));
    } else {
        // A stage n >= 0 is compared with after(n); kComplete is compared with complete.
        EXPECT_EQ(romtest::readFile(output), kept == kComplete ? tool.complete : tool.after(kept));
    }
}

} // namespace

Tool overOldOutput(Tool tool) {
    // With this entry present, kUntouched compares the output against this text.
    tool.files[tool.output] = "an old output, longer than nothing\n";
    return tool;
}

std::string pathOf(const std::string& folder, const std::string& key) {
    // For example, pathOf("/tmp/x", "IN") gives "/tmp/x/IN.bin".
    return folder + "/" + key + ".bin";
}

std::string fatalLine(const Tool& tool, const Fatal& fatal, const std::string& folder) {
    if (fatal.code == 0) {
        return "";
    }
    std::string file = fatal.file;
    // "Output" stays as it is, and other keys become "file `<path>'".
    std::string description = file == "Output" ? file : "file `" + pathOf(folder, file) + "'";
    const char* known = romtest::expectedErrorText(fatal.code);
    if (known == nullptr) {
        ADD_FAILURE() << "no error text for code " << fatal.code;
        return "";
    }
    std::string text = known;
    // The first '%' of the expected text is replaced by the file description.
    text.replace(text.find('%'), 1, description);
    if (fatal.error != nullptr) {
        text += " (" + faultshim::systemText(fatal.error) + ")";
    }
    char location[32];
    // Lowercase hex, so 29 prints "1d", as in "(error #415 at 1d)".
    std::snprintf(location, sizeof location, "%x", fatal.location);
    return tool.args.at(0) + ": " + text + " (error #" + std::to_string(fatal.code) + " at " +
           location + ")\n";
}

void runRow(const Tool& tool, const Row& row) {
    romtest::TempDir dir;
    romtest::ToolRun run;
    run.args = prepare(tool, dir.path());
    faultshim::Fault fault = faultOf(tool, row.fault, dir.path());
    fault.counts = dir / "counts";
    run.environment = faultshim::environment(fault);

    romtest::ToolResult result = romtest::runTool(tool.executable, run);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, fatalLine(tool, row.fatal, dir.path()));
    // Every fatal row expects exit status 42.
    EXPECT_EQ(result.exitCode, row.fatal.code == 0 ? 0 : 42);
    expectFiles(tool, row.kept, dir.path());

    // Every action of the fault was used up, and a run that completes made the call once more
    // after the last one: a row whose fault is never reached would prove nothing.
    if (!fault.call.empty()) {
        // The number of actions is the commas plus one, so "a,b,c" gives 3. With nth 2, a
        // completing run then needs a count of at least 5, and a fatal one at least 4.
        long actions = 1 + std::count(fault.actions.begin(), fault.actions.end(), ',');
        long needed = fault.nth + actions - (row.fatal.code == 0 ? 0 : 1);
        EXPECT_GE(static_cast<long>(faultshim::readCounts(dir / "counts")[fault.call]), needed)
            << "the fault was not reached";
    }
}

unsigned long closesBeforeTheFatalLine(const Tool& tool, const std::string& out) {
    romtest::TempDir dir;
    std::vector<std::string> args = prepare(tool, dir.path());
    faultshim::Fault fault;
    fault.call = "close";
    fault.counts = dir / "counts";
    std::vector<std::string> environment;
    // execve gets the whole environment, so the parent's entries are copied and the shim's entries
    // are appended.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    for (const std::string& entry : faultshim::environment(fault)) {
        environment.push_back(entry);
    }
    std::vector<char*> argv, envp;
    // argv and envp point into args and environment, which stay alive in this frame until execve.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string stdoutPath = dir / "stdout";
    romtest::writeFile(stdoutPath, "");

    int errorPipe[2];
    if (::pipe(errorPipe) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return 0;
    }
    ::close(errorPipe[0]); // nobody will ever read it
    pid_t child = ::fork();
    if (child < 0) {
        ::close(errorPipe[1]);
        ADD_FAILURE() << "cannot fork";
        return 0;
    }
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        int input = ::open("/dev/null", O_RDONLY);
        int output = ::open(stdoutPath.c_str(), O_WRONLY);
        // Any failed redirection ends the child with 127 before exec.
        if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 ||
            ::dup2(errorPipe[1], 2) < 0) {
            ::_exit(127);
        }
        ::execve(tool.executable, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(errorPipe[1]);
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The run must end by SIGPIPE, not by an exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(romtest::readFile(stdoutPath), out);
    // The input files must be unchanged and the output must be complete when the fatal line is
    // reached.
    expectFiles(tool, kComplete, dir.path());
    return faultshim::readCounts(dir / "counts")["close"];
}

std::string rowName(const testing::TestParamInfo<Row>& info) {
    // gtest appends this name to each test's name.
    return info.param.name;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

} // namespace toolfault
