// The floor that the Tokwrap benchmark measures against: the system calls of a Tokwrap run on
// a regular file, in the same order and with the same sizes, with as little work around them
// as a program can do. What Tokwrap takes beyond this is the cost of its own code.
//
// Usage: tokwrap_floor infile outfile (named, regular files; any failure ends with status 1)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReadAhead = 16384;
constexpr std::size_t kChunk = 252;

unsigned char readAhead[kReadAhead];
std::size_t held = 0, next = 0;
int in = -1, out = -1;

[[noreturn]] void fail() {
    ::_exit(1);
}

void put(const void* bytes, std::size_t n) {
    if (n != 0 && ::write(out, bytes, n) != static_cast<ssize_t>(n)) {
        fail();
    }
}

void pair(unsigned char first, unsigned char second) {
    const unsigned char bytes[2] = {first, second};
    put(bytes, 2);
}

// Refills only when a byte is wanted and none is held, as the read-ahead does.
void take(unsigned char* into, std::size_t n) {
    while (n != 0) {
        if (next == held) {
            ssize_t got = ::read(in, readAhead, kReadAhead);
            if (got <= 0) {
                fail();
            }
            held = static_cast<std::size_t>(got);
            next = 0;
        }
        std::size_t step = held - next < n ? held - next : n;
        std::memcpy(into, readAhead + next, step);
        next += step;
        into += step;
        n -= step;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fail();
    }
    struct stat status, standardOutput;
    // Tokwrap's opening: the directory test, the open, the standard-output test, the size.
    ::stat(argv[1], &status);
    in = ::open(argv[1], O_RDWR);
    if (in < 0) {
        fail();
    }
    ::fstat(in, &status);
    ::fstat(STDOUT_FILENO, &standardOutput);
    off_t here = ::lseek(in, 0, SEEK_CUR);
    off_t size = ::lseek(in, 0, SEEK_END);
    if (here < 0 || size < 0 || ::lseek(in, here, SEEK_SET) < 0) {
        fail();
    }
    // The input-as-output test, then the directory test and the creation of the output.
    ::stat(argv[2], &status);
    ::stat(argv[2], &status);
    out = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        fail();
    }
    ::fstat(out, &status);
    ::fstat(STDOUT_FILENO, &standardOutput);

    unsigned char chunk[kChunk];
    const std::uint64_t full = static_cast<std::uint64_t>(size) / kChunk;
    const std::size_t tail = static_cast<std::size_t>(static_cast<std::uint64_t>(size) % kChunk);
    for (std::uint64_t k = 0; k < full; ++k) {
        pair(0x12, static_cast<unsigned char>(kChunk));
        take(chunk, kChunk);
        put(chunk, kChunk);
        pair(0x01, 0x15);
        if (k != 0) {
            pair(0x01, 0x12);
        }
    }
    pair(0x12, static_cast<unsigned char>(tail));
    take(chunk, tail);
    put(chunk, tail);
    pair(0x01, 0x15);
    pair(0x01, 0x12);

    if (::close(in) != 0 || ::close(out) != 0) {
        fail();
    }
    static const char kDone[] = "Tokenizing done!\n";
    if (::write(STDOUT_FILENO, kDone, sizeof kDone - 1) < 0) {
        fail();
    }
    return 0;
}
