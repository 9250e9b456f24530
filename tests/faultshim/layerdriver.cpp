// layerdriver: runs a script of byte-file and frame operations given on its command line, so
// that the layer can be driven as a real process under the fault shim. Test code only.
//
//   open F PATH      openExisting              create F PATH    createOrTruncate
//   read F N         readBytes of N bytes into the buffer
//   readeach F N     N readBytes of one byte each, filling the buffer from its start
//   write F N        writeBytes of the buffer's first N bytes
//   writeeach F N    N writeBytes of one byte each, from the buffer's start
//   put F TEXT       writeBytes of TEXT
//   seek F OFFSET    seekTo
//   position F       position, its result written as "position N\n"
//   size F           fileSize, its result written as "size N\n"
//   close F          close
//   refuse PATH      refuseInputAsOutput of PATH against the open ones of a and b
//   message TEXT     writeMessage of TEXT and a line feed
//   check L          checkIoError at location L (hexadecimal)
//   take             takeIoError, its code written as "taken N\n"
//   show N           the buffer's first N bytes
//
// F is a or b, N and OFFSET are decimal. The buffer starts filled with '.'. What position,
// size, take and show write goes straight to standard output, past the layer, so that it
// appears even while a failure is pending. The frame's normal end follows the script; a
// script that cannot be understood ends with status 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bytefile.h"
#include "failure.h"
#include "frame.h"

namespace {

rom::ByteFile fileA("a");
rom::ByteFile fileB("b");
unsigned char buffer[65536];

int argumentCount = 0;
char** arguments = nullptr;
int next = 1;

[[noreturn]] void badScript(const char* why) {
    const char* prefix = "layerdriver: ";
    (void)!::write(STDERR_FILENO, prefix, std::strlen(prefix));
    (void)!::write(STDERR_FILENO, why, std::strlen(why));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(2);
}

const char* word() {
    if (next >= argumentCount) {
        badScript("script ends inside an operation");
    }
    return arguments[next++];
}

rom::ByteFile& file() {
    const char* name = word();
    if (std::strcmp(name, "a") == 0) {
        return fileA;
    }
    if (std::strcmp(name, "b") == 0) {
        return fileB;
    }
    badScript("a file is named a or b");
}

unsigned long long number(int base) {
    const char* text = word();
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, base);
    if (end == text || *end != '\0') {
        badScript("not a number");
    }
    return value;
}

std::size_t count() {
    unsigned long long value = number(10);
    if (value > sizeof buffer) {
        badScript("count beyond the buffer");
    }
    return static_cast<std::size_t>(value);
}

void say(const char* what, long long value) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %lld\n", what, value);
    (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(length));
}

void step() {
    const char* operation = word();
    if (std::strcmp(operation, "open") == 0) {
        rom::ByteFile& target = file();
        rom::openExisting(target, word());
    } else if (std::strcmp(operation, "create") == 0) {
        rom::ByteFile& target = file();
        rom::createOrTruncate(target, word());
    } else if (std::strcmp(operation, "read") == 0) {
        rom::ByteFile& target = file();
        rom::readBytes(target, buffer, count());
    } else if (std::strcmp(operation, "readeach") == 0) {
        rom::ByteFile& target = file();
        std::size_t n = count();
        for (std::size_t i = 0; i < n; ++i) {
            rom::readBytes(target, buffer + i, 1);
        }
    } else if (std::strcmp(operation, "write") == 0) {
        rom::ByteFile& target = file();
        rom::writeBytes(target, buffer, count());
    } else if (std::strcmp(operation, "writeeach") == 0) {
        rom::ByteFile& target = file();
        std::size_t n = count();
        for (std::size_t i = 0; i < n; ++i) {
            rom::writeBytes(target, buffer + i, 1);
        }
    } else if (std::strcmp(operation, "put") == 0) {
        rom::ByteFile& target = file();
        const char* text = word();
        rom::writeBytes(target, text, std::strlen(text));
    } else if (std::strcmp(operation, "seek") == 0) {
        rom::ByteFile& target = file();
        rom::seekTo(target, static_cast<std::int64_t>(number(10)));
    } else if (std::strcmp(operation, "position") == 0) {
        say("position", rom::position(file()));
    } else if (std::strcmp(operation, "size") == 0) {
        say("size", rom::fileSize(file()));
    } else if (std::strcmp(operation, "close") == 0) {
        rom::close(file());
    } else if (std::strcmp(operation, "refuse") == 0) {
        const rom::ByteFile* const inputs[] = {&fileA, &fileB};
        rom::refuseInputAsOutput(word(), inputs, 2);
    } else if (std::strcmp(operation, "message") == 0) {
        const char* text = word();
        char line[1024];
        std::size_t length = std::strlen(text);
        if (length + 2 > sizeof line) {
            badScript("message too long");
        }
        std::memcpy(line, text, length);
        line[length] = '\n';
        line[length + 1] = '\0';
        rom::writeMessage(line);
    } else if (std::strcmp(operation, "check") == 0) {
        rom::checkIoError(static_cast<unsigned>(number(16)));
    } else if (std::strcmp(operation, "take") == 0) {
        say("taken", rom::takeIoError());
    } else if (std::strcmp(operation, "show") == 0) {
        (void)!::write(STDOUT_FILENO, buffer, count());
    } else {
        badScript("unknown operation");
    }
}

} // namespace

int main(int argc, char** argv) {
    rom::startProgram(argc, argv);
    std::memset(buffer, '.', sizeof buffer);
    argumentCount = argc;
    arguments = argv;
    while (next < argumentCount) {
        step();
    }
    return rom::finishProgram();
}
