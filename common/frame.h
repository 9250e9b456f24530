// The program frame every tool runs in: messages, the fatal check and the fatal error report.
#pragma once

#include "failure.h"

namespace rom {

// Takes over the argument list; position 0 names the program in the fatal error line.
void startProgram(int argc, char** argv);

// The exit status of a run given the wrong number of arguments: it did nothing, so a script
// that goes on must not take it for a success.
inline constexpr int kWrongArgumentCountStatus = 2;

// Returns when the argument list holds exactly `count` arguments after the program name.
// Otherwise writes `usageLine` (fatal) and ends the process with kWrongArgumentCountStatus;
// nothing has been opened by then.
void requireArgumentCount(int argc, int count, const char* usageLine);

// Normal end: closes what is still open and reports a failure still pending, so that exit
// status 0 always means the whole job was done. Returns the exit status 0.
int finishProgram();

// Writes one message to standard output in one system write; nothing while a failure is
// pending or while standard output is one of the run's files (standardOutputCarriesFile), an
// output or an input.
void writeMessage(const char* text);

// Writes the fatal error line for the pending failure, closes every file and ends with 42.
[[noreturn]] void reportFatalError(unsigned location);

// The fatal discipline's check: reports a pending failure and ends the process with 42.
inline void checkIoError(unsigned location) {
    if (ioErrorPending()) {
        reportFatalError(location);
    }
}

} // namespace rom
