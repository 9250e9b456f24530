// Benchmark, not a test: wraps a large file (256 MiB unless a size in MiB is given) with the
// built Tokwrap, checks the fragment byte for byte, and reports throughput and peak memory,
// beside the peak memory of a 1 MiB run to show that memory does not grow with the input.
//
// Usage: tokwrap_bench path/to/Tokwrap [MiB]
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Buffers live on the stack: a heap that grew between runs would stay resident in the forked
// child until its exec and count in the peak memory reported for Tokwrap.
constexpr std::size_t kBlock = 65536;
constexpr std::uint64_t kChunk = 252;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tokwrap_bench: %s\n", what.c_str());
    std::exit(1);
}

unsigned char inputByte(std::uint64_t i) {
    return static_cast<unsigned char>((i * 131 + 7) ^ (i >> 16));
}

void makeInput(const std::string& path, std::uint64_t size) {
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        die("cannot create " + path);
    }
    unsigned char block[kBlock];
    for (std::uint64_t done = 0; done < size;) {
        std::uint64_t n = size - done < kBlock ? size - done : kBlock;
        for (std::uint64_t i = 0; i < n; ++i) {
            block[i] = inputByte(done + i);
        }
        if (::write(out, block, n) != static_cast<ssize_t>(n)) {
            die("cannot write " + path);
        }
        done += n;
    }
    ::close(out);
}

// Reads the output back in large blocks and compares it with the layout piece by piece.
struct Checker {
    explicit Checker(int descriptor) : fd(descriptor) {}

    int fd;
    unsigned char block[kBlock];
    std::size_t have = 0, next = 0;
    std::uint64_t offset = 0;

    bool byte(unsigned char expected) {
        if (next == have) {
            ssize_t got = ::read(fd, block, sizeof block);
            if (got <= 0) {
                return false;
            }
            have = static_cast<std::size_t>(got);
            next = 0;
        }
        ++offset;
        return block[next++] == expected;
    }
    bool string(std::uint64_t from, std::uint64_t length) {
        if (!byte(0x12) || !byte(static_cast<unsigned char>(length))) {
            return false;
        }
        for (std::uint64_t i = 0; i < length; ++i) {
            if (!byte(inputByte(from + i))) {
                return false;
            }
        }
        return byte(0x01) && byte(0x15);
    }
    bool encodePlus() { return byte(0x01) && byte(0x12); }
    bool atEnd() {
        unsigned char extra;
        return next == have && ::read(fd, &extra, 1) == 0;
    }
};

bool outputIsRight(const std::string& path, std::uint64_t size) {
    Checker check(::open(path.c_str(), O_RDONLY));
    if (check.fd < 0) {
        return false;
    }
    std::uint64_t full = size / kChunk;
    bool right = true;
    for (std::uint64_t k = 0; right && k < full; ++k) {
        right = check.string(k * kChunk, kChunk) && (k == 0 || check.encodePlus());
    }
    right =
        right && check.string(full * kChunk, size % kChunk) && check.encodePlus() && check.atEnd();
    if (!right) {
        std::fprintf(stderr, "tokwrap_bench: output differs at about byte %" PRIu64 "\n",
                     check.offset);
    }
    ::close(check.fd);
    return right;
}

struct Measure {
    double seconds;
    long peakKiB;
};

Measure runTokwrap(const char* tool, const std::string& in, const std::string& out) {
    timespec start, end;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = ::fork();
    if (child < 0) {
        die("cannot fork");
    }
    if (child == 0) {
        int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        ::execl(tool, "Tokwrap", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("Tokwrap did not end with exit status 0");
    }
    return {static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
            usage.ru_maxrss};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        die("usage: tokwrap_bench path/to/Tokwrap [MiB]");
    }
    std::uint64_t mebibytes = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 256;
    if (mebibytes == 0) {
        die("the size must be at least 1 MiB");
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tokwrap_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("cannot make a temporary folder");
    }
    const std::string in = pattern + "/in", out = pattern + "/out";

    makeInput(in, kMiB);
    Measure small = runTokwrap(argv[1], in, out);
    bool right = outputIsRight(out, kMiB);

    std::uint64_t size = mebibytes * kMiB;
    makeInput(in, size);
    Measure large = runTokwrap(argv[1], in, out);
    right = outputIsRight(out, size) && right;

    ::unlink(in.c_str());
    ::unlink(out.c_str());
    ::rmdir(pattern.c_str());

    std::printf("Tokwrap, %" PRIu64 " MiB input: %.2f s, %.1f MiB/s; peak memory %ld KiB "
                "(1 MiB input: %ld KiB); output %s\n",
                mebibytes, large.seconds, static_cast<double>(mebibytes) / large.seconds,
                large.peakKiB, small.peakKiB, right ? "verified" : "WRONG");
    return right ? 0 : 1;
}
