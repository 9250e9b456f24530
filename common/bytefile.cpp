#include "bytefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"

namespace rom {
namespace {

ByteFile* openFiles = nullptr;
bool outputOnStandardOutput = false;

void fail(int code, const ByteFile& file, int systemError) {
    recordPathError(code, file.path, std::strerror(systemError));
}

void failWithoutText(int code, const ByteFile& file) {
    recordPathError(code, file.path, nullptr);
}

// A file must never sit on descriptor 0, 1 or 2: a message meant for a closed standard
// stream would land in it. Returns the new descriptor, or -1 with errno set.
int moveAboveStandardStreams(int descriptor) {
    if (descriptor > 2) {
        return descriptor;
    }
    int moved = ::fcntl(descriptor, F_DUPFD, 3);
    int savedError = errno;
    ::close(descriptor);
    errno = savedError;
    return moved;
}

// Opens with `primary` when `tryPrimary`, else or failing that with `fallback`; the error of the
// last attempt counts.
int openWithFallback(const char* path, bool tryPrimary, int primary, int fallback) {
    int descriptor = tryPrimary ? ::open(path, primary, 0666) : -1;
    if (descriptor < 0) {
        descriptor = ::open(path, fallback, 0666);
    }
    if (descriptor < 0) {
        return -1;
    }
    return moveAboveStandardStreams(descriptor);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isStandardOutput(int descriptor) {
    struct stat opened, standardOutput;
    return ::fstat(descriptor, &opened) == 0 && ::fstat(STDOUT_FILENO, &standardOutput) == 0 &&
           sameFile(opened, standardOutput);
}

// A terminal that is both standard streams is no file of the run; any other file that is both,
// a regular file or a device such as a ROM's, would take the messages into the input.
bool standardInputIsStandardOutputsFile() {
    return isStandardOutput(STDIN_FILENO) && ::isatty(STDIN_FILENO) == 0;
}

// True when a standard stream of the process holds the end of `pipe` that a one-way open with
// `access` (O_RDONLY or O_WRONLY) does not take: the run would then wait for the end of an
// input that it writes itself, or be the only reader of what it writes.
bool standardStreamHoldsOtherEnd(const struct stat& pipe, int access) {
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        struct stat status;
        int flags = ::fcntl(stream, F_GETFL);
        if (flags < 0 || ::fstat(stream, &status) != 0 || !sameFile(status, pipe)) {
            continue;
        }
        if ((flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) != access) {
            return true;
        }
    }
    return false;
}

// Two files of one run on descriptor 0 would share its offset, each reading where the other
// left it.
bool standardInputInUse() {
    for (const ByteFile* open = openFiles; open != nullptr; open = open->nextOpen) {
        if (!open->closesDescriptor && open->descriptor == STDIN_FILENO) {
            return true;
        }
    }
    return false;
}

void markOpen(ByteFile& file, int descriptor, bool closesDescriptor) {
    file.appendsOnly = false;
    file.descriptor = descriptor;
    file.closesDescriptor = closesDescriptor;
    file.isOpen = true;
    file.readAheadCount = 0;
    file.readAheadNext = 0;
    file.nextOpen = openFiles;
    openFiles = &file;
}

void openFile(ByteFile& file, const char* path, PipeUse pipeUse, int standardDescriptor,
              int primary, int fallback, int failureCode) {
    if (ioErrorPending()) {
        return;
    }
    if (!applyPathRule(path, file.path)) {
        // Cut short, the path would name another file.
        fail(failureCode, file, ENAMETOOLONG);
        return;
    }
    if (namesStandardStream(file.path)) {
        if (standardDescriptor == STDIN_FILENO && standardInputInUse()) {
            recordPathError(failureCode, file.path, kStandardInputInUseText);
            return;
        }
        markOpen(file, standardDescriptor, false);
        int flags = ::fcntl(standardDescriptor, F_GETFL);
        file.appendsOnly = flags >= 0 && (flags & O_APPEND) != 0;
        if (standardDescriptor == STDIN_FILENO && standardInputIsStandardOutputsFile()) {
            outputOnStandardOutput = true;
        }
        return;
    }
    struct stat status;
    bool found = ::stat(file.path, &status) == 0;
    if (found && S_ISDIR(status.st_mode)) {
        failWithoutText(kDirectory, file);
        return;
    }
    const bool isPipe = found && S_ISFIFO(status.st_mode);
    const bool oneWayPipe = isPipe && pipeUse == PipeUse::OneWay;
    const bool seekedPipe = isPipe && pipeUse == PipeUse::Seeked;
    // A pipe read to its end or written front to back is opened one way alone and waits for its
    // peer. Holding both of its ends, the run would never see the end of its input, and its
    // output would go into a pipe that it reads itself.
    if (oneWayPipe && standardStreamHoldsOtherEnd(status, fallback & O_ACCMODE)) {
        recordPathError(failureCode, file.path, kOwnPipeText);
        return;
    }
    // A pipe to seek in is opened only to let a peer already there go: both ways, which does not
    // wait on Linux, else, where the system grants one way only, that way without waiting.
    int descriptor = openWithFallback(file.path, !oneWayPipe, primary,
                                      seekedPipe ? fallback | O_NONBLOCK : fallback);
    if (descriptor < 0 && seekedPipe && errno == ENXIO) {
        // Write-only, without a reader: there is no peer to let go, and the pipe could never
        // be sought anyway.
        fail(kSeekFailed, file, ESPIPE);
        return;
    }
    if (descriptor < 0) {
        fail(failureCode, file, errno);
        return;
    }
    markOpen(file, descriptor, true);
    if (isStandardOutput(descriptor)) {
        // Named otherwise ("/dev/stdout", or redirected there): the stream is one of the
        // run's files, and a message written to it would land inside that file.
        outputOnStandardOutput = true;
    }
}

// One system read, repeated when a signal interrupts it; records 464 on failure.
ssize_t readOnce(ByteFile& file, unsigned char* into, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(file.descriptor, into, n);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            fail(kReadFailed, file, errno);
            return -1;
        }
    }
}

void recordWriteError(int code, const char* path, const char* systemText) {
    if (path == nullptr) {
        recordIoError(code, "Output", systemText);
    } else {
        recordPathError(code, path, systemText);
    }
}

std::size_t takeFromReadAhead(ByteFile& file, unsigned char* into, std::size_t n) {
    std::size_t available = file.readAheadCount - file.readAheadNext;
    std::size_t take = n < available ? n : available;
    std::memcpy(into, file.readAhead + file.readAheadNext, take);
    file.readAheadNext += take;
    return take;
}

// Hands all n bytes to the system, repeating after interruptions and partial writes.
// Failures name `path` as a file, or "Output" when it is null.
void writeAll(int descriptor, const void* bytes, std::size_t n, const char* path) {
    const unsigned char* from = static_cast<const unsigned char*>(bytes);
    std::size_t written = 0;
    while (written < n) {
        ssize_t put = ::write(descriptor, from + written, n - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != ENOSPC && errno != EPIPE) {
            recordWriteError(kWriteFailed, path, std::strerror(errno));
            return;
        }
        break; // nothing accepted: a full device or a pipe without a reader
    }
    if (written < n) {
        recordWriteError(written == 0 ? kWriteFailed : kPartialWrite, path, nullptr);
    }
}

} // namespace

bool applyPathRule(const char* argument, char* out) {
    std::size_t length = std::strlen(argument);
    while (length > 1 && argument[length - 1] == '/') {
        --length;
    }
    const bool fits = length <= kPathLimit;
    if (!fits) {
        length = kPathLimit;
    }
    std::memcpy(out, argument, length);
    out[length] = '\0';
    return fits;
}

bool namesStandardStream(const char* rulePath) {
    return rulePath[0] == '\0' || std::strcmp(rulePath, "-") == 0;
}

void openExisting(ByteFile& file, const char* path, PipeUse pipeUse) {
    openFile(file, path, pipeUse, STDIN_FILENO, O_RDWR, O_RDONLY, kOpenForReading);
}

void createOrTruncate(ByteFile& file, const char* path, PipeUse pipeUse) {
    openFile(file, path, pipeUse, STDOUT_FILENO, O_RDWR | O_CREAT | O_TRUNC,
             O_WRONLY | O_CREAT | O_TRUNC, kOpenForWriting);
    if (!ioErrorPending() && !file.closesDescriptor) {
        outputOnStandardOutput = true;
    }
}

bool standardOutputCarriesFile() {
    return outputOnStandardOutput;
}

void detail::readBytesOutOfLine(ByteFile& file, void* buffer, std::size_t n) {
    if (ioErrorPending() || n == 0) {
        return;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    std::size_t delivered = takeFromReadAhead(file, out, n);
    while (delivered < n && n - delivered < kReadAheadSize) {
        file.readAheadNext = 0;
        ssize_t got = readOnce(file, file.readAhead, kReadAheadSize);
        file.readAheadCount = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got <= 0) {
            break;
        }
        delivered += takeFromReadAhead(file, out + delivered, n - delivered);
    }
    // Large requests, and whatever a refill could not deliver, are read straight into place.
    while (delivered < n) {
        ssize_t got = readOnce(file, out + delivered, n - delivered);
        if (got <= 0) {
            break;
        }
        delivered += static_cast<std::size_t>(got);
    }
    if (delivered < n) {
        failWithoutText(kShortRead, file); // replaces a 464 of this same call
    }
}

void writeBytes(ByteFile& file, const void* bytes, std::size_t n) {
    if (ioErrorPending()) {
        return;
    }
    writeAll(file.descriptor, bytes, n, file.path);
}

void writeStandardOutput(const void* bytes, std::size_t n) {
    if (ioErrorPending()) {
        return;
    }
    writeAll(STDOUT_FILENO, bytes, n, nullptr);
}

void seekTo(ByteFile& file, std::int64_t offset) {
    if (ioErrorPending()) {
        return;
    }
    if (offset < 0) {
        failWithoutText(kNegativeSeek, file);
        return;
    }
    if (file.appendsOnly) {
        // The system would accept the move, but every later write would still land at the end.
        recordPathError(kSeekFailed, file.path, kAppendOnlyText);
        return;
    }
    file.readAheadCount = 0;
    file.readAheadNext = 0;
    if (::lseek(file.descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail(kSeekFailed, file, errno);
    }
}

std::int64_t position(ByteFile& file) {
    if (ioErrorPending()) {
        return 0;
    }
    off_t offset = ::lseek(file.descriptor, 0, SEEK_CUR);
    if (offset < 0) {
        fail(kNoPosition, file, errno);
        return 0;
    }
    return static_cast<std::int64_t>(offset) -
           static_cast<std::int64_t>(file.readAheadCount - file.readAheadNext);
}

std::int64_t fileSize(ByteFile& file) {
    if (ioErrorPending()) {
        return 0;
    }
    off_t current = ::lseek(file.descriptor, 0, SEEK_CUR);
    if (current < 0) {
        fail(kNoSize, file, errno);
        return 0;
    }
    off_t end = ::lseek(file.descriptor, 0, SEEK_END);
    int endError = errno;
    // A descriptor left at the end would make the next transfer go wrong: that fails too.
    if (::lseek(file.descriptor, current, SEEK_SET) < 0 && end >= 0) {
        end = -1;
        endError = errno;
    }
    if (end < 0) {
        fail(kNoSize, file, endError);
        return 0;
    }
    return static_cast<std::int64_t>(end);
}

void close(ByteFile& file) {
    for (ByteFile** link = &openFiles; *link != nullptr; link = &(*link)->nextOpen) {
        if (*link == &file) {
            *link = file.nextOpen;
            break;
        }
    }
    file.nextOpen = nullptr;
    if (!file.isOpen) {
        return;
    }
    if (file.closesDescriptor && ::close(file.descriptor) != 0 && !ioErrorPending()) {
        fail(kCloseFailed, file, errno);
    }
    file.isOpen = false;
    file.descriptor = -1;
    file.readAheadCount = 0;
    file.readAheadNext = 0;
}

void closeAllFiles() {
    while (openFiles != nullptr) {
        close(*openFiles);
    }
}

void requireOutputAtStart(ByteFile& file) {
    if (ioErrorPending()) {
        return;
    }
    if (file.appendsOnly) {
        recordPathError(kSeekFailed, file.path, kAppendOnlyText);
        return;
    }
    off_t offset = ::lseek(file.descriptor, 0, SEEK_CUR);
    if (offset < 0 && errno == ESPIPE) {
        fail(kSeekFailed, file, ESPIPE);
    } else if (offset > 0) {
        recordPathError(kSeekFailed, file.path, kNotAtStartText);
    }
}

void refuseInputAsOutput(const char* outPath, const ByteFile* const* inputs, std::size_t count) {
    if (ioErrorPending()) {
        return;
    }
    char path[kPathLimit + 1];
    if (!applyPathRule(outPath, path)) {
        return; // names no file that can be opened: its creation is refused
    }
    struct stat output;
    if (namesStandardStream(path)) {
        // Standard output is never truncated, but a file it shares with an input would be
        // written over while it is read.
        if (::fstat(STDOUT_FILENO, &output) != 0) {
            return;
        }
    } else if (::stat(path, &output) != 0) {
        // A missing output cannot be an input; any other doubt refuses it.
        if (errno != ENOENT) {
            recordPathError(kOpenForWriting, path, std::strerror(errno));
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!inputs[i]->isOpen) {
            continue;
        }
        struct stat input;
        if (::fstat(inputs[i]->descriptor, &input) != 0) {
            recordPathError(kOpenForWriting, path, std::strerror(errno));
            return;
        }
        if (sameFile(input, output)) {
            recordPathError(kOpenForWriting, path, kSameFileText);
            return;
        }
    }
}

} // namespace rom
