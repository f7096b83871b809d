/*
 * Makes a temporary directory on the first call, exports its path in CORVANE_PLATFORM_DIR and
 * returns that same path on later calls.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fuzz {
namespace {

std::string& Folder() {
    static std::string folder;
    return folder;
}

void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
}

}  // namespace

std::string UsePrivatePlatformFolder() {
    if (Folder().empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
        setenv("CORVANE_PLATFORM_DIR", pattern.c_str(), 1);
        Folder() = pattern;
        // Folder()'s static was built before this registration, so it is still alive when
        // RemoveFolder runs.
        std::atexit(RemoveFolder);
    }
    return Folder();
}

}  // namespace fuzz
