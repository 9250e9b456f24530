// The pending failure and the error table shared by all four tools.
#pragma once

#include <cstddef>

namespace rom {

// Longest path a file of the run may have (the path rule, bytefile.h); a failure's file
// description is cut to the same length.
inline constexpr std::size_t kPathLimit = 2048;

enum ErrorCode : int {
    kDirectory = 401,
    kNegativeSeek = 410,
    kShortRead = 415,
    kNoPosition = 417,
    kCloseFailed = 418,
    kSeekFailed = 431,
    kOpenForReading = 442,
    kOpenForWriting = 443,
    kNoSize = 446,
    kReadFailed = 464,
    kWriteFailed = 466,
    kPartialWrite = 467,
    kTooManyCalls = 490,    // Imgforge: a 253rd call in the top-level scripts
    kBeyondWordRange = 491, // Imgforge: a block would begin at 65,536 or beyond
    kLengthField = 492,     // Imgsplice: the new FCode length does not fit its 24-bit field
    kNotHexadecimal = 493,  // Imgsplice: a mark that is not 1 to 8 hexadecimal digits
    kMarksOutside = 494,    // Imgsplice: marks not within the FCode program
    kNestedCalls = 495,     // Imgforge: calls inside called scripts were copied unrelocated
};

inline constexpr char kSameFileText[] = "same file as an input";
inline constexpr char kAppendOnlyText[] = "stream open for appending only";
inline constexpr char kNotAtStartText[] = "standard output not at its start";
inline constexpr char kStandardInputInUseText[] = "standard input is already in use";
inline constexpr char kOwnPipeText[] = "the run holds the other end of this pipe";

struct PendingIoError {
    int code = 0;
    char description[kPathLimit + 1] = {};
    char systemText[256] = {};
    bool hasSystemText = false;
};

// The error text of a code, with one "%" for the file description; null for unknown codes.
const char* errorText(int code);

// Records a failure, replacing whatever was recorded. `systemText` may be null.
void recordIoError(int code, const char* description, const char* systemText);
// The same, describing a path as the byte files do: the bare path for 401, else "file `path'".
void recordPathError(int code, const char* rulePath, const char* systemText);
// The same, describing `what` as `kind`, a space and `what` in quotes: "markin `1O0'".
void recordQuotedError(int code, const char* kind, const char* what, const char* systemText);

namespace detail {
// The process-wide record, written only through the functions here. It is visible so that the
// check below, made after every byte a tool moves, costs a load and a test in the caller.
extern PendingIoError pendingFailure;
} // namespace detail

inline bool ioErrorPending() {
    return detail::pendingFailure.code != 0;
}
const PendingIoError& pendingIoError();
int takeIoError();

// Builds the fatal error line (program name, ": ", report text cut to 2048 characters, line
// feed) into `out`, which must hold programNameLength + 2051 bytes; returns its length.
std::size_t buildFatalLine(char* out, const char* programName, std::size_t programNameLength,
                           const PendingIoError& failure, unsigned location);

} // namespace rom
