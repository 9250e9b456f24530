/*
 * Checks the fatal error line that buildFatalLine makes from a PendingIoError, a program name and
 * a location, and checks that the pending error is taken only once. The line helper fills a
 * PendingIoError by hand rather than through recordIoError, so each part of the format can be set
 * on its own. The report text after "program: " is cut at 2048 characters before the newline is
 * added.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "failure.h"
#include "testsupport.h"

namespace {

// The buffer is the program name plus 2051 characters: 2 for ": ", 2048 for the text and 1 for the
// newline. The length buildFatalLine returns then trims the string.
std::string line(const char* program, int code, const char* description, const char* system,
                 unsigned location) {
    rom::PendingIoError failure;
    failure.code = code;
    std::strcpy(failure.description, description);
    // A null system text clears hasSystemText, which leaves the parenthesised system part out of
    // the line.
    failure.hasSystemText = system != nullptr;
    std::strcpy(failure.systemText, system ? system : "");
    std::string out(std::strlen(program) + 2051, '\0');
    out.resize(rom::buildFatalLine(out.data(), program, std::strlen(program), failure, location));
    return out;
}

TEST(FatalLine, FormatsEachPart) {
    struct Case {
        const char* program;
        int code;
        const char* description;
        const char* system;
        unsigned location;
        const char* expected;
    };
    // The location prints as lowercase hex without a prefix (0x2a gives 2a, 0xabc gives abc). An
    // empty program name still gets the ": " separator.
    const Case cases[] = {
        {"./Imgforge", 442, "file `t.rom'", "No such file or directory", 0x2a,
         "./Imgforge: cannot open file `t.rom' for reading (No such file or directory) "
         "(error #442 at 2a)\n"},
        {"Tokwrap", 466, "Output", "Bad file descriptor", 0x1,
         "Tokwrap: error when writing to Output (Bad file descriptor) (error #466 at 1)\n"},
        {"Imgsplice", 401, "out", nullptr, 0x10,
         "Imgsplice: cannot open directory `out' (error #401 at 10)\n"},
        {"", 415, "file `in'", nullptr, 0xabc,
         ": cannot read all the data from file `in' in `BlockRead' (error #415 at abc)\n"},
        {"/opt/tools/Pcimend", 443, "file `a.img'", rom::kSameFileText, 0x0,
         "/opt/tools/Pcimend: cannot open file `a.img' for writing (same file as an input) "
         "(error #443 at 0)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line(c.program, c.code, c.description, c.system, c.location), c.expected);
    }
}

// Each text must match the expected table and hold exactly one '%'. strchr and strrchr finding the
// same spot rules out two, and the non-null check rules out none.
TEST(FatalLine, EveryCodeHasItsText) {
    for (int code : {401, 410, 415, 417, 418, 431, 442, 443, 446, 464, 466, 467, 490, 491, 492, 493,
                     494, 495}) {
        const char* text = rom::errorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STREQ(text, romtest::expectedErrorText(code));
        EXPECT_EQ(std::strchr(text, '%'), std::strrchr(text, '%')) << text; // exactly one
        EXPECT_NE(std::strchr(text, '%'), nullptr) << text;
    }
}

// A description already 2048 long pushes the cut inside the description itself, so the system text
// and error number never appear.
TEST(FatalLine, ReportTextIsCutAt2048Characters) {
    std::string description = "file `" + std::string(2100, 'a') + "'";
    description.resize(2048);
    std::string got = line("Imgsplice", 443, description.c_str(), "Permission denied", 7);
    // The cut leaves the line inside the description: no system text, no error number.
    std::string expected = "Imgsplice: " + ("cannot open " + description).substr(0, 2048) + "\n";
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), std::string("Imgsplice: ").size() + 2048 + 1);
}

TEST(FatalLine, ShortDescriptionKeepsEverything) {
    std::string description = "file `" + std::string(2000, 'b') + "'";
    // Here "error while closing " (20) plus the 2007-character description plus " (Input/output
    // error)" (21) comes to exactly 2048. The system text fits, and the error number part is cut
    // off.
    std::string got = line("T", 418, description.c_str(), "Input/output error", 0x3f);
    std::string text =
        "error while closing " + description + " (Input/output error) (error #418 at 3f)";
    EXPECT_EQ(got, "T: " + text.substr(0, 2048) + "\n");
}

// Taking returns the code once and clears it, so a second take yields 0 and ioErrorPending turns
// false.
TEST(PendingFailure, TakeYieldsTheCodeThenZero) {
    rom::recordIoError(415, "file `x'", nullptr);
    EXPECT_TRUE(rom::ioErrorPending());
    EXPECT_EQ(rom::takeIoError(), 415);
    EXPECT_EQ(rom::takeIoError(), 0);
    EXPECT_FALSE(rom::ioErrorPending());
}

} // namespace
