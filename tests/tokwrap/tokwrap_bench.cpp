// Benchmark, not a test: wraps a large file (64 MiB unless a size in MiB is given) with the
// built Tokwrap and with tokwrap_floor, a bare loop making the same system calls, in alternating
// rounds; reports the median times of both and their ratio, which is what Tokwrap's own code
// costs. Both outputs are checked byte for byte. Tokwrap's peak memory is shown beside that of a
// 1 MiB run, to show that memory does not grow with the input.
//
// Usage: tokwrap_bench path/to/Tokwrap path/to/tokwrap_floor [MiB]
#include <algorithm>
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
// Odd, so that the median is one run; the two programs take turns going first.
constexpr int kRounds = 11;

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

bool outputIsRight(const char* who, const std::string& path, std::uint64_t size) {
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
        std::fprintf(stderr, "tokwrap_bench: %s output differs at about byte %" PRIu64 "\n", who,
                     check.offset);
    }
    ::close(check.fd);
    return right;
}

struct Measure {
    double seconds = 0, userSeconds = 0, systemSeconds = 0;
    long peakKiB = 0;
};

double toSeconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Measure run(const char* program, const std::string& in, const std::string& out) {
    timespec start, end;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = ::fork();
    if (child < 0) {
        die("cannot fork");
    }
    if (child == 0) {
        int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        ::execl(program, program, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die(std::string(program) + " did not end with exit status 0");
    }
    Measure m;
    m.seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    m.userSeconds = toSeconds(usage.ru_utime);
    m.systemSeconds = toSeconds(usage.ru_stime);
    m.peakKiB = usage.ru_maxrss;
    return m;
}

// Medians of each figure on its own; the peak is the largest seen.
Measure median(Measure (&runs)[kRounds]) {
    auto middle = [&](double Measure::*field) {
        double values[kRounds];
        for (int i = 0; i < kRounds; ++i) {
            values[i] = runs[i].*field;
        }
        std::nth_element(values, values + kRounds / 2, values + kRounds);
        return values[kRounds / 2];
    };
    Measure m;
    m.seconds = middle(&Measure::seconds);
    m.userSeconds = middle(&Measure::userSeconds);
    m.systemSeconds = middle(&Measure::systemSeconds);
    for (const Measure& r : runs) {
        m.peakKiB = std::max(m.peakKiB, r.peakKiB);
    }
    return m;
}

void report(const char* who, const Measure& m, std::uint64_t mebibytes) {
    std::printf("  %-13s %.3f s (user %.3f s, system %.3f s), %.1f MiB/s, peak memory %ld KiB\n",
                who, m.seconds, m.userSeconds, m.systemSeconds,
                static_cast<double>(mebibytes) / m.seconds, m.peakKiB);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        die("usage: tokwrap_bench path/to/Tokwrap path/to/tokwrap_floor [MiB]");
    }
    const char* tokwrap = argv[1];
    const char* floor = argv[2];
    std::uint64_t mebibytes = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 64;
    if (mebibytes == 0) {
        die("the size must be at least 1 MiB");
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tokwrap_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("cannot make a temporary folder");
    }
    const std::string in = pattern + "/in", out = pattern + "/out",
                      floorOut = pattern + "/floor_out";

    makeInput(in, kMiB);
    Measure small = run(tokwrap, in, out);
    bool right = outputIsRight("Tokwrap", out, kMiB);

    std::uint64_t size = mebibytes * kMiB;
    makeInput(in, size);
    // One untimed run of each first: both then start from the same page cache.
    run(tokwrap, in, out);
    run(floor, in, floorOut);
    Measure tokwrapRuns[kRounds], floorRuns[kRounds];
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
            tokwrapRuns[i] = run(tokwrap, in, out);
            floorRuns[i] = run(floor, in, floorOut);
        } else {
            floorRuns[i] = run(floor, in, floorOut);
            tokwrapRuns[i] = run(tokwrap, in, out);
        }
    }
    right = outputIsRight("Tokwrap", out, size) && right;
    right = outputIsRight("tokwrap_floor", floorOut, size) && right;

    ::unlink(in.c_str());
    ::unlink(out.c_str());
    ::unlink(floorOut.c_str());
    ::rmdir(pattern.c_str());

    Measure tokwrapMedian = median(tokwrapRuns), floorMedian = median(floorRuns);
    std::printf("%" PRIu64 " MiB input, medians of %d alternating runs:\n", mebibytes, kRounds);
    report("Tokwrap", tokwrapMedian, mebibytes);
    report("tokwrap_floor", floorMedian, mebibytes);
    std::printf("Tokwrap / floor: %.2f; Tokwrap's peak memory on a 1 MiB input: %ld KiB; "
                "outputs %s\n",
                tokwrapMedian.seconds / floorMedian.seconds, small.peakKiB,
                right ? "verified" : "WRONG");
    return right ? 0 : 1;
}
