#include "frame.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "bytefile.h"
#include "failure.h"

namespace rom {
namespace {

// Longest single argument the kernel passes (MAX_ARG_STRLEN); the name is never cut below it.
constexpr std::size_t kProgramNameLimit = 131072;

const char* programName = "";
std::size_t programNameLength = 0;
char fatalLine[kProgramNameLimit + kPathLimit + 8];

constexpr unsigned kUsageLocation = 0x1;
constexpr unsigned kNormalEndLocation = 0x2;

} // namespace

void startProgram(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        programName = argv[0];
        programNameLength = ::strnlen(argv[0], kProgramNameLimit);
    }
}

void requireArgumentCount(int argc, int count, const char* usageLine) {
    if (argc == count + 1) {
        return;
    }
    writeMessage(usageLine);
    checkIoError(kUsageLocation);
    ::_exit(kWrongArgumentCountStatus);
}

int finishProgram() {
    closeAllFiles();
    checkIoError(kNormalEndLocation);
    return 0;
}

void writeMessage(const char* text) {
    // writeStandardOutput itself writes nothing while a failure is pending.
    if (standardOutputCarriesFile()) {
        return;
    }
    writeStandardOutput(text, std::strlen(text));
}

void reportFatalError(unsigned location) {
    PendingIoError failure = pendingIoError();
    takeIoError();
    std::size_t length =
        buildFatalLine(fatalLine, programName, programNameLength, failure, location);
    // One write; a failed or partial one is neither retried nor reported.
    while (::write(STDERR_FILENO, fatalLine, length) < 0 && errno == EINTR) {
    }
    closeAllFiles();
    ::_exit(42);
}

} // namespace rom
