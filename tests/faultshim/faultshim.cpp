// faultshim: a library preloaded (LD_PRELOAD) into a tool under test that makes chosen system
// calls misbehave, so that the failure paths a healthy disk never takes can be run for real.
// Test code only. With none of its variables set it changes nothing.
//
//   FAULTSHIM_CALL     the kind of call to hit: open, read, write, lseek, close, fstat, stat or
//                      fcntl (open covers open, open64, openat and openat64; lseek covers lseek64;
//                      fstat and stat cover fstat64 and stat64; fcntl covers fcntl64).
//   FAULTSHIM_PATH     only calls on this path, compared byte for byte: for open and stat the
//                      path argument; for the other calls a descriptor that open returned for
//                      exactly this path (followed through fcntl F_DUPFD and F_DUPFD_CLOEXEC,
//                      forgotten at close).
//   FAULTSHIM_FD       only calls on this descriptor number (1 for standard output, 2 for
//                      standard error); open and stat then never match.
//                      With neither PATH nor FD every call matches.
//   FAULTSHIM_NTH      the first matching call of FAULTSHIM_CALL to hit, counted from 1
//                      (default 1).
//   FAULTSHIM_ACTIONS  what the N-th, (N+1)-th, ... matching calls do, comma-separated
//                      (default "EIO"); every call after the list behaves normally again:
//                        an errno name (EIO, EINTR, ENOSPC, EPIPE, EBADF, ...): the call fails
//                          with it and is not made; close is made all the same before it
//                          reports the error, since Linux releases the descriptor anyway;
//                        a count K, for read and write: at most K bytes are transferred;
//                          0 returns 0 without making the call. Other calls ignore counts.
//                      So "EINTR" interrupts one call, "EIO,EIO" fails two in a row, and
//                      "1,0" is a write accepted in part and then not at all.
//   FAULTSHIM_COUNTS   a file rewritten after every matching call (PATH and FD apply, CALL
//                      does not) with one line per kind, "<kind> <calls so far>", kinds in the
//                      order above; written as the process goes, so any way of ending keeps it.
//
// A variable that cannot be understood ends the process with status 126 and a line on
// standard error, so that a mistyped test never passes by injecting nothing.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Kind { kOpen, kRead, kWrite, kLseek, kClose, kFstat, kStat, kFcntl, kKinds };
const char* const kKindNames[kKinds] = {"open",  "read",  "write", "lseek",
                                        "close", "fstat", "stat",  "fcntl"};

struct ErrorName {
    const char* name;
    int value;
};
const ErrorName kErrorNames[] = {
    {"EINTR", EINTR},   {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
    {"EBADF", EBADF},   {"EACCES", EACCES}, {"EROFS", EROFS},   {"EINVAL", EINVAL},
    {"ESPIPE", ESPIPE}, {"EMFILE", EMFILE}, {"ENOENT", ENOENT}, {"EFBIG", EFBIG},
    {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN}, {"EPERM", EPERM},   {"EOVERFLOW", EOVERFLOW},
};

struct Action {
    int error;         // nonzero: fail with it
    std::size_t count; // else: transfer at most this many bytes
};

constexpr int kMaxActions = 32;
constexpr int kMaxDescriptors = 4096;

// The real functions, found behind this library.
struct Real {
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    int (*openat64)(int, const char*, int, ...);
    ssize_t (*read)(int, void*, std::size_t);
    ssize_t (*write)(int, const void*, std::size_t);
    off_t (*lseek)(int, off_t, int);
    off64_t (*lseek64)(int, off64_t, int);
    int (*close)(int);
    int (*fstat)(int, struct stat*);
    int (*fstat64)(int, struct stat64*);
    int (*stat)(const char*, struct stat*);
    int (*stat64)(const char*, struct stat64*);
    int (*fcntl)(int, int, ...);
    int (*fcntl64)(int, int, ...);
};

struct State {
    bool ready = false;
    int kind = -1;
    const char* path = nullptr;
    int descriptor = -1;
    long nth = 1;
    Action actions[kMaxActions] = {};
    int actionCount = 0;
    long seen = 0; // matching calls of `kind` so far
    int countsDescriptor = -1;
    unsigned long counts[kKinds] = {};
    bool onPath[kMaxDescriptors] = {}; // opened with `path`
};

Real real;
State state;

[[noreturn]] void refuse(const char* what, const char* value) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "faultshim: cannot use %s=%s\n", what, value);
    if (length > 0) {
        (void)!real.write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    }
    ::_exit(126);
}

template <typename F> void find(F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long parseNumber(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0) {
        refuse(what, text);
    }
    return value;
}

Action parseAction(const char* text) {
    for (const ErrorName& entry : kErrorNames) {
        if (std::strcmp(text, entry.name) == 0) {
            return {entry.value, 0};
        }
    }
    return {0, static_cast<std::size_t>(parseNumber(text, "FAULTSHIM_ACTIONS"))};
}

void readActions(const char* list) {
    char copy[1024];
    if (std::strlen(list) >= sizeof copy) {
        refuse("FAULTSHIM_ACTIONS", list);
    }
    std::strcpy(copy, list);
    char* rest = copy;
    while (char* item = ::strsep(&rest, ",")) {
        if (state.actionCount == kMaxActions) {
            refuse("FAULTSHIM_ACTIONS", list);
        }
        state.actions[state.actionCount++] = parseAction(item);
    }
}

void writeCounts() {
    if (state.countsDescriptor < 0) {
        return;
    }
    char text[kKinds * 32];
    std::size_t length = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
        // Fixed widths keep the text the same length, so it simply overwrites the last one.
        length += static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length,
                                                         "%-5s %12lu\n", kKindNames[kind],
                                                         state.counts[kind]));
    }
    (void)!::pwrite(state.countsDescriptor, text, length, 0);
}

void openCounts(const char* path) {
    int descriptor = real.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        refuse("FAULTSHIM_COUNTS", path);
    }
    // Far from the descriptors the process under test gets, even with a standard stream closed.
    state.countsDescriptor = real.fcntl(descriptor, F_DUPFD_CLOEXEC, 200);
    real.close(descriptor);
    writeCounts();
}

// Every entry point calls this first, before it names a real function.
void setUp() {
    if (state.ready) {
        return;
    }
    state.ready = true;
    find(real.open, "open");
    find(real.open64, "open64");
    find(real.openat, "openat");
    find(real.openat64, "openat64");
    find(real.read, "read");
    find(real.write, "write");
    find(real.lseek, "lseek");
    find(real.lseek64, "lseek64");
    find(real.close, "close");
    find(real.fstat, "fstat");
    find(real.fstat64, "fstat64");
    find(real.stat, "stat");
    find(real.stat64, "stat64");
    find(real.fcntl, "fcntl");
    find(real.fcntl64, "fcntl64");

    if (const char* call = std::getenv("FAULTSHIM_CALL")) {
        for (int kind = 0; kind < kKinds; ++kind) {
            if (std::strcmp(call, kKindNames[kind]) == 0) {
                state.kind = kind;
            }
        }
        if (state.kind < 0) {
            refuse("FAULTSHIM_CALL", call);
        }
    }
    state.path = std::getenv("FAULTSHIM_PATH");
    if (const char* descriptor = std::getenv("FAULTSHIM_FD")) {
        state.descriptor = static_cast<int>(parseNumber(descriptor, "FAULTSHIM_FD"));
    }
    if (const char* nth = std::getenv("FAULTSHIM_NTH")) {
        state.nth = parseNumber(nth, "FAULTSHIM_NTH");
        if (state.nth < 1) {
            refuse("FAULTSHIM_NTH", nth);
        }
    }
    const char* actions = std::getenv("FAULTSHIM_ACTIONS");
    readActions(actions != nullptr ? actions : "EIO");
    if (const char* counts = std::getenv("FAULTSHIM_COUNTS")) {
        openCounts(counts);
    }
}

bool matchesPath(const char* path) {
    if (state.path != nullptr) {
        return std::strcmp(path, state.path) == 0;
    }
    return state.descriptor < 0;
}

bool matchesDescriptor(int descriptor) {
    if (state.path != nullptr) {
        return descriptor >= 0 && descriptor < kMaxDescriptors && state.onPath[descriptor];
    }
    return state.descriptor < 0 || descriptor == state.descriptor;
}

// Counts a call and returns what it is to do instead of its normal work, or null.
const Action* hit(Kind kind, bool matches) {
    if (!matches) {
        return nullptr;
    }
    ++state.counts[kind];
    writeCounts();
    if (kind != state.kind) {
        return nullptr;
    }
    long index = ++state.seen - state.nth;
    if (index < 0 || index >= state.actionCount) {
        return nullptr;
    }
    return &state.actions[index];
}

bool failsNow(const Action* action) {
    if (action == nullptr || action->error == 0) {
        return false;
    }
    errno = action->error;
    return true;
}

void remember(int descriptor, bool onPath) {
    if (descriptor >= 0 && descriptor < kMaxDescriptors) {
        state.onPath[descriptor] = onPath;
    }
}

bool needsMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// `arguments` follow the flags: the mode, present only when the call may create a file. The
// real function is looked up once the shim is set up.
template <typename Open, typename... Directory>
int openFile(Open* open, const char* path, int flags, va_list arguments, Directory... directory) {
    mode_t mode = needsMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    setUp();
    if (failsNow(hit(kOpen, matchesPath(path)))) {
        return -1;
    }
    int descriptor = (*open)(directory..., path, flags, mode);
    remember(descriptor, state.path != nullptr && std::strcmp(path, state.path) == 0);
    return descriptor;
}

// Shortens a transfer as its action says; false when the call is to return `result` at once.
bool shorten(const Action* action, std::size_t& n, ssize_t& result) {
    if (failsNow(action)) {
        result = -1;
        return false;
    }
    if (action != nullptr && action->count < n) {
        n = action->count;
        if (n == 0) {
            result = 0;
            return false;
        }
    }
    return true;
}

template <typename Seek, typename Offset> Offset seekFile(Seek seek, int fd, Offset to, int how) {
    if (failsNow(hit(kLseek, matchesDescriptor(fd)))) {
        return -1;
    }
    return seek(fd, to, how);
}

template <typename Stat, typename Status> int statusOf(Stat function, int fd, Status* status) {
    if (failsNow(hit(kFstat, matchesDescriptor(fd)))) {
        return -1;
    }
    return function(fd, status);
}

template <typename Stat, typename Status>
int statusOf(Stat function, const char* path, Status* status) {
    if (failsNow(hit(kStat, matchesPath(path)))) {
        return -1;
    }
    return function(path, status);
}

bool takesPointer(int command) {
    switch (command) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
    case F_GETOWN_EX:
    case F_SETOWN_EX:
        return true;
    default:
        return false;
    }
}

bool takesNoArgument(int command) {
    switch (command) {
    case F_GETFD:
    case F_GETFL:
    case F_GETOWN:
    case F_GETSIG:
    case F_GETLEASE:
    case F_GETPIPE_SZ:
    case F_GET_SEALS:
        return true;
    default:
        return false;
    }
}

int control(int (*function)(int, int, ...), int fd, int command, va_list arguments) {
    if (failsNow(hit(kFcntl, matchesDescriptor(fd)))) {
        return -1;
    }
    if (takesPointer(command)) {
        return function(fd, command, va_arg(arguments, void*));
    }
    if (takesNoArgument(command)) {
        return function(fd, command);
    }
    int result = function(fd, command, va_arg(arguments, int));
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        remember(result, fd >= 0 && fd < kMaxDescriptors && state.onPath[fd]);
    }
    return result;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int descriptor = openFile(&real.open, path, flags, arguments);
    va_end(arguments);
    return descriptor;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int descriptor = openFile(&real.open64, path, flags, arguments);
    va_end(arguments);
    return descriptor;
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int descriptor = openFile(&real.openat, path, flags, arguments, directory);
    va_end(arguments);
    return descriptor;
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int descriptor = openFile(&real.openat64, path, flags, arguments, directory);
    va_end(arguments);
    return descriptor;
}

ssize_t read(int fd, void* buffer, std::size_t n) {
    setUp();
    ssize_t result = 0;
    if (!shorten(hit(kRead, matchesDescriptor(fd)), n, result)) {
        return result;
    }
    return real.read(fd, buffer, n);
}

ssize_t write(int fd, const void* bytes, std::size_t n) {
    setUp();
    ssize_t result = 0;
    if (!shorten(hit(kWrite, matchesDescriptor(fd)), n, result)) {
        return result;
    }
    return real.write(fd, bytes, n);
}

off_t lseek(int fd, off_t to, int how) noexcept {
    setUp();
    return seekFile(real.lseek, fd, to, how);
}

off64_t lseek64(int fd, off64_t to, int how) noexcept {
    setUp();
    return seekFile(real.lseek64, fd, to, how);
}

int close(int fd) {
    setUp();
    const Action* action = hit(kClose, matchesDescriptor(fd));
    int result = real.close(fd);
    remember(fd, false);
    if (failsNow(action)) {
        return -1;
    }
    return result;
}

int fstat(int fd, struct stat* status) noexcept {
    setUp();
    return statusOf(real.fstat, fd, status);
}

int fstat64(int fd, struct stat64* status) noexcept {
    setUp();
    return statusOf(real.fstat64, fd, status);
}

int stat(const char* path, struct stat* status) noexcept {
    setUp();
    return statusOf(real.stat, path, status);
}

int stat64(const char* path, struct stat64* status) noexcept {
    setUp();
    return statusOf(real.stat64, path, status);
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    setUp();
    int result = control(real.fcntl, fd, command, arguments);
    va_end(arguments);
    return result;
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    setUp();
    int result = control(real.fcntl64, fd, command, arguments);
    va_end(arguments);
    return result;
}

} // extern "C"
