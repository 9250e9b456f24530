// The four tools under failing system calls: one table of rows per tool, each row one run of the
// real tool with one fault injected by the preloaded shim, checked for its standard output, its
// fatal error line, its exit status and the bytes of every file afterwards.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace toolfault {

// The fatal error line a row expects; code 0 means none: the run completes with exit status 0.
struct Fatal {
    int code = 0;
    const char* file = nullptr;  // a file key such as "IN", or "Output" for standard output
    const char* error = nullptr; // errno name of the system error text; null: no system text
    unsigned location = 0;
};

// What a row leaves in the tool's output file: one of these, or a stage n >= 0 of the run, the
// output as Tool::after(n) gives it (the first n bytes the tool wrote, unless its table says
// otherwise).
inline constexpr long kAbsent = -1;    // never created
inline constexpr long kComplete = -2;  // byte for byte what an undisturbed run writes
inline constexpr long kUntouched = -3; // as it was before the run

struct Row {
    const char* name;
    // "call TARGET nth actions" for the shim: TARGET is a file key, a descriptor number, or "*"
    // for every call of that kind; empty: the shim is loaded but injects nothing.
    const char* fault;
    std::string out; // standard output
    Fatal fatal;
    long kept;
};

// One tool and the files its rows run on.
struct Tool {
    const char* executable;
    std::vector<std::string> args;               // position 0 included; file keys stand for paths
    std::map<std::string, romtest::Bytes> files; // present before each run, by key
    std::string output;                          // key of the file the tool writes
    romtest::Bytes complete;                     // that file after an undisturbed run
    std::function<romtest::Bytes(long)> after;   // that file at stage n of the run
};

// The same tool with an old output file present before each run, which must then be kept
// whenever the run may not truncate it.
Tool overOldOutput(Tool tool);

// A file key's path in `folder`.
std::string pathOf(const std::string& folder, const std::string& key);

// The fatal error line `fatal` stands for, file keys turned into the paths in `folder`.
std::string fatalLine(const Tool& tool, const Fatal& fatal, const std::string& folder);

// Runs the tool as `row` says and checks everything it leaves behind.
void runRow(const Tool& tool, const Row& row);

// Runs the tool with standard error on a pipe whose reader is gone, so that the process ends by
// the broken-pipe signal at its fatal error line, before the report closes what is still open.
// The first close of the process fails; standard output must then hold `out`. Returns the number
// of closes made by then.
unsigned long closesBeforeTheFatalLine(const Tool& tool, const std::string& out);

std::string rowName(const testing::TestParamInfo<Row>& info);
void PrintTo(const Row& row, std::ostream* out);

} // namespace toolfault

// One table of rows run on one tool, as the tests Rows/suite.EndsAsPromised/<row name>.
// `tool` is taken once, when the first row runs.
#define TOOLFAULT_TABLE(suite, tool, rows)                                                         \
    class suite : public testing::TestWithParam<toolfault::Row> {};                                \
    TEST_P(suite, EndsAsPromised) {                                                                \
        static const toolfault::Tool table = (tool);                                               \
        toolfault::runRow(table, GetParam());                                                      \
    }                                                                                              \
    INSTANTIATE_TEST_SUITE_P(Rows, suite, testing::ValuesIn(rows), toolfault::rowName)
