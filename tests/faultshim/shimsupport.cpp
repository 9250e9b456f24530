/*
 * Builds the environment entries that preload the fault shim and pass its settings, turns errno
 * names into the system's message text, fills {NAME} placeholders in expected text, and parses the
 * counts file the shim writes. expand falls back on systemText for any name its map lacks, so an
 * unknown placeholder throws invalid_argument.
 */
#include "shimsupport.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "testsupport.h"

namespace faultshim {

const char* const kLayerDriver = LAYER_DRIVER;

std::vector<std::string> environment(const Fault& fault) {
    // With an empty call only LD_PRELOAD, nth and actions are left out; path, descriptor and
    // counts are still added on their own conditions.
    std::vector<std::string> entries{std::string("LD_PRELOAD=") + FAULTSHIM_LIBRARY};
    if (!fault.call.empty()) {
        entries.push_back("FAULTSHIM_CALL=" + fault.call);
        entries.push_back("FAULTSHIM_NTH=" + std::to_string(fault.nth));
        entries.push_back("FAULTSHIM_ACTIONS=" + fault.actions);
    }
    if (!fault.path.empty()) {
        entries.push_back("FAULTSHIM_PATH=" + fault.path);
    }
    if (fault.descriptor >= 0) {
        entries.push_back("FAULTSHIM_FD=" + std::to_string(fault.descriptor));
    }
    if (!fault.counts.empty()) {
        entries.push_back("FAULTSHIM_COUNTS=" + fault.counts);
    }
    return entries;
}

std::string systemText(const std::string& errnoName) {
    static const std::map<std::string, int> kNumbers = {
        {"EINTR", EINTR},   {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
        {"EBADF", EBADF},   {"EACCES", EACCES}, {"EROFS", EROFS},   {"EINVAL", EINVAL},
        {"ESPIPE", ESPIPE}, {"EMFILE", EMFILE}, {"ENOENT", ENOENT}, {"EFBIG", EFBIG},
    };
    // Only the twelve names listed are known; any other name throws rather than giving empty text.
    auto found = kNumbers.find(errnoName);
    if (found == kNumbers.end()) {
        throw std::invalid_argument("no errno named " + errnoName);
    }
    return std::strerror(found->second);
}

std::string expand(const std::string& text, const std::map<std::string, std::string>& names) {
    std::string result;
    std::size_t from = 0;
    for (;;) {
        std::size_t open = text.find('{', from);
        // A '{' with no later '}' ends substitution: "x{EIO" comes back unchanged.
        std::size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos) {
            return result + text.substr(from);
        }
        std::string name = text.substr(open + 1, close - open - 1);
        auto named = names.find(name);
        result += text.substr(from, open - from);
        // The caller's names are looked up first, so an entry there shadows an errno of the same
        // name.
        result += named != names.end() ? named->second : systemText(name);
        from = close + 1;
    }
}

std::map<std::string, unsigned long> readCounts(const std::string& path) {
    std::istringstream lines(romtest::readFile(path));
    std::map<std::string, unsigned long> counts;
    std::string kind;
    unsigned long count = 0;
    // Reads "kind count" pairs; a repeated kind keeps its last count, and the first pair that
    // fails to parse ends the loop.
    while (lines >> kind >> count) {
        counts[kind] = count;
    }
    return counts;
}

} // namespace faultshim
