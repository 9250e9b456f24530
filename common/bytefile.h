// Byte files: every file a tool touches, handled as a plain sequence of bytes with one
// absolute position. No operation returns a failure: the first one is recorded in the
// process-wide pending failure (failure.h), and from then on every operation but close
// does nothing until the failure is taken or reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "failure.h"

namespace rom {

inline constexpr std::size_t kReadAheadSize = 16384;

struct ByteFile {
    explicit ByteFile(const char* name) : internalName(name) {}
    ByteFile(const ByteFile&) = delete;
    ByteFile& operator=(const ByteFile&) = delete;

    const char* internalName;
    char path[kPathLimit + 1] = {}; // after the path rule; kept after a failed open and close
    bool isOpen = false;
    bool closesDescriptor = false; // false for the standard streams
    bool appendsOnly = false;      // a standard stream open for appending, input or output: its
                                   // seeks are refused, since its writes land at the end whatever
                                   // the offset
    int descriptor = -1;
    std::size_t readAheadCount = 0; // bytes held in readAhead
    std::size_t readAheadNext = 0;  // index of the next unread one
    ByteFile* nextOpen = nullptr;   // registry of open files, newest first
    unsigned char readAhead[kReadAheadSize];
};

// Drops the trailing slashes of `argument` while more than one character remains and writes
// the result, NUL-terminated, into `out` (kPathLimit + 1 bytes). Returns false, with only the
// first 2048 characters in `out` (for the file description), when the result is longer: such a
// path is refused, never cut short to name another file.
bool applyPathRule(const char* argument, char* out);
bool namesStandardStream(const char* rulePath);

// How a path that names a pipe (a FIFO, or /dev/stdin, /dev/stdout, /proc/self/fd/N leading to
// one) is opened.
enum class PipeUse {
    // Read to its end, or written front to back: opened one way, so the open waits for the
    // other end, and refused when a standard stream of the run holds that end.
    OneWay,
    // A file the tool seeks in, which a pipe can never serve: refused with 431 at its first
    // seek, or at its open when it may only be written and has no reader. It is opened without
    // waiting for the other end, so that a peer already there is let go when the run closes
    // it: a reader sees the end of the pipe without a byte, and what a writer sent is lost.
    Seeked,
};

void openExisting(ByteFile& file, const char* path, PipeUse pipeUse = PipeUse::OneWay);
void createOrTruncate(ByteFile& file, const char* path, PipeUse pipeUse = PipeUse::OneWay);

namespace detail {
// All of readBytes: refills, reads straight into place, the failures and the pending check.
void readBytesOutOfLine(ByteFile& file, void* buffer, std::size_t n);
} // namespace detail

// The tools read one byte per call, nearly always one the read-ahead holds: that case is served
// here, in the caller, and every other goes out of line.
inline void readBytes(ByteFile& file, void* buffer, std::size_t n) {
    if (n != 0 && n <= file.readAheadCount - file.readAheadNext && !ioErrorPending()) {
        std::memcpy(buffer, file.readAhead + file.readAheadNext, n);
        file.readAheadNext += n;
        return;
    }
    detail::readBytesOutOfLine(file, buffer, n);
}

void writeBytes(ByteFile& file, const void* bytes, std::size_t n);
// Writes to standard output as writeBytes writes to a file; a failure names "Output".
void writeStandardOutput(const void* bytes, std::size_t n);
void seekTo(ByteFile& file, std::int64_t offset);
std::int64_t position(ByteFile& file);
std::int64_t fileSize(ByteFile& file);
void close(ByteFile& file);
void closeAllFiles();

// True once a file of the run is on standard output: created as "-", opened by a name of
// standard output's own file, or read as "-" from a standard input that is standard output's
// file (a terminal excepted). From then on messages are not written to the stream: they would land
// inside that file.
bool standardOutputCarriesFile();

// For a tool that writes its output at absolute offsets: records 431 when the output cannot be
// sought (a pipe, a FIFO, a socket, a terminal: the system error text), or is standard output
// standing at an offset other than 0 or open for appending, where the writes would go over
// what the stream already holds or land at its end. Checked before the first write, so that
// nothing of an image that can never be whole goes out and the stream keeps what it held.
void requireOutputAtStart(ByteFile& file);

// Records 443 naming `outPath` when it names the same file (device and inode) as one of the
// open `inputs`, so that writing the output never truncates or overwrites an input; also when
// the system cannot tell.
void refuseInputAsOutput(const char* outPath, const ByteFile* const* inputs, std::size_t count);

} // namespace rom
