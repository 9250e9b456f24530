// Running a process under the fault shim (faultshim.cpp, whose comment lists its variables).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace faultshim {

extern const char* const kLayerDriver;

struct Fault {
    std::string call;            // FAULTSHIM_CALL; empty: inject nothing
    std::string path;            // FAULTSHIM_PATH; empty: unset
    int descriptor = -1;         // FAULTSHIM_FD; -1: unset
    int nth = 1;                 // FAULTSHIM_NTH
    std::string actions = "EIO"; // FAULTSHIM_ACTIONS
    std::string counts;          // FAULTSHIM_COUNTS; empty: unset
};

// The entries for ToolRun::environment: LD_PRELOAD of the shim and its variables.
std::vector<std::string> environment(const Fault& fault);

// The system's text for an errno given by name ("EIO"), as a fatal error line shows it.
std::string systemText(const std::string& errnoName);

// Replaces each {NAME} in `text`: by the value `names` gives it, else by systemText(NAME).
std::string expand(const std::string& text, const std::map<std::string, std::string>& names);

// The counts file the shim wrote: calls per kind ("read" -> 3).
std::map<std::string, unsigned long> readCounts(const std::string& path);

} // namespace faultshim
