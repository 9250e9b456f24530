/*
 * Keeps the single process-wide pending failure and turns it into the fatal error line.
 * recordIoError overwrites the record with a code, a description cut to fit and optional system
 * text; recordPathError and recordQuotedError build that description first. takeIoError clears
 * only the code, which is enough to make ioErrorPending false. buildFatalLine finds the code's
 * text in the table and puts the description in place of its one "%". It then adds the system
 * text, the code in decimal and the location in hexadecimal, keeping the text after "name: " to at
 * most kPathLimit characters.
 */
#include "failure.h"

#include <cstring>

namespace rom {

PendingIoError detail::pendingFailure;

namespace {

PendingIoError& pending = detail::pendingFailure;

struct ErrorEntry {
    int code;
    const char* text;
};

// buildFatalLine finds the "%" with strchr, so each text here keeps exactly one; a code not listed
// falls back to "error with %".
constexpr ErrorEntry kErrorTable[] = {
    {kDirectory, "cannot open directory `%'"},
    {kNegativeSeek, "attempt to access elements before beginning of random access %"},
    {kShortRead, "cannot read all the data from % in `BlockRead'"},
    {kNoPosition, "`Position' or `FilePos' could not get file position of %"},
    {kCloseFailed, "error while closing %"},
    {kSeekFailed, "`SeekUpdate' failed on %"},
    {kOpenForReading, "cannot open % for reading"},
    {kOpenForWriting, "cannot open % for writing"},
    {kNoSize, "cannot get the size of %"},
    {kReadFailed, "error when reading from %"},
    {kWriteFailed, "error when writing to %"},
    {kPartialWrite, "cannot write all the data to %"},
    {kTooManyCalls, "more than 252 calls in the top-level scripts of %"},
    {kBeyondWordRange, "new image too large for 16-bit positions in %"},
    {kLengthField, "the new FCode length does not fit in 24 bits for %"},
    {kNotHexadecimal, "% is not a hexadecimal number of 1 to 8 digits"},
    {kMarksOutside, "the marks do not lie within the FCode program of %"},
    {kNestedCalls, "calls inside called scripts were not followed in %"},
};

// Appends at most `room` bytes of `text` at out[length]; returns the new length.
std::size_t append(char* out, std::size_t length, std::size_t limit, const char* text,
                   std::size_t textLength) {
    // Room is zero once length reaches limit, so the text is dropped rather than written past it.
    // For example, length 2050 and limit 2050 take nothing of "ab".
    std::size_t room = limit > length ? limit - length : 0;
    std::size_t take = textLength < room ? textLength : room;
    std::memcpy(out + length, text, take);
    return length + take;
}

std::size_t appendText(char* out, std::size_t length, std::size_t limit, const char* text) {
    return append(out, length, limit, text, std::strlen(text));
}

std::size_t appendNumber(char* out, std::size_t length, std::size_t limit, unsigned value,
                         unsigned base) {
    char digits[16];
    std::size_t count = 0;
    // The do-while always writes at least one digit, so 0 gives "0". Digits come out least
    // significant first and are reversed below: 26 in base 16 gives "a", "1", then "1a".
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    char ordered[16];
    for (std::size_t i = 0; i < count; ++i) {
        ordered[i] = digits[count - 1 - i];
    }
    return append(out, length, limit, ordered, count);
}

void copyCut(char* out, std::size_t capacity, const char* text) {
    std::size_t length = std::strlen(text);
    // Capacity - 1 keeps the last byte for the terminator, so a longer text is cut, never overrun.
    if (length > capacity - 1) {
        length = capacity - 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

} // namespace

const char* errorText(int code) {
    for (const ErrorEntry& entry : kErrorTable) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

void recordIoError(int code, const char* description, const char* systemText) {
    pending.code = code;
    copyCut(pending.description, sizeof pending.description, description);
    pending.hasSystemText = systemText != nullptr;
    // A null systemText is stored as an empty string with hasSystemText false, so the report
    // leaves out the parentheses.
    copyCut(pending.systemText, sizeof pending.systemText, systemText ? systemText : "");
}

void recordPathError(int code, const char* rulePath, const char* systemText) {
    // Code 401's text already quotes the path with "`%'", so only the bare path goes in.
    if (code == kDirectory) {
        recordIoError(code, rulePath, systemText);
        return;
    }
    recordQuotedError(code, "file", rulePath, systemText);
}

void recordQuotedError(int code, const char* kind, const char* what, const char* systemText) {
    char description[kPathLimit + 1];
    // At most kPathLimit characters, with the last slot kept for the NUL. A path near 2048
    // characters gets cut, and its closing quote is lost.
    std::size_t length = appendText(description, 0, kPathLimit, kind);
    length = appendText(description, length, kPathLimit, " `");
    length = appendText(description, length, kPathLimit, what);
    length = appendText(description, length, kPathLimit, "'");
    description[length] = '\0';
    recordIoError(code, description, systemText);
}

const PendingIoError& pendingIoError() {
    return pending;
}

int takeIoError() {
    int code = pending.code;
    pending.code = 0;
    return code;
}

std::size_t buildFatalLine(char* out, const char* programName, std::size_t programNameLength,
                           const PendingIoError& failure, unsigned location) {
    // The ": " append is limited to exactly its two bytes past the name, so it always fits.
    std::memcpy(out, programName, programNameLength);
    std::size_t start = append(out, programNameLength, programNameLength + 2, ": ", 2);
    // Only the first 2048 characters of the report text are written.
    const std::size_t limit = start + kPathLimit;
    std::size_t length = start;
    const char* text = errorText(failure.code);
    if (text == nullptr) {
        text = "error with %";
    }
    // The characters before "%" are copied, then the description, then the rest after "%".
    const char* mark = std::strchr(text, '%');
    length = append(out, length, limit, text, static_cast<std::size_t>(mark - text));
    length = appendText(out, length, limit, failure.description);
    length = appendText(out, length, limit, mark + 1);
    if (failure.hasSystemText) {
        length = appendText(out, length, limit, " (");
        length = appendText(out, length, limit, failure.systemText);
        length = appendText(out, length, limit, ")");
    }
    length = appendText(out, length, limit, " (error #");
    // Code 431 at location 2 gives " (error #431 at 2)".
    length = appendNumber(out, length, limit, static_cast<unsigned>(failure.code), 10);
    length = appendText(out, length, limit, " at ");
    length = appendNumber(out, length, limit, location, 16);
    length = appendText(out, length, limit, ")");
    // The line feed goes past the limit, so out needs the name length plus 2 + 2048 + 1 bytes.
    out[length++] = '\n';
    return length;
}

} // namespace rom
