#include "FuzzSupport.h"

#include <cstdlib>
#include <stdexcept>

namespace fuzz {

std::string UsePrivatePlatformFolder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
        setenv("CORVANE_PLATFORM_DIR", pattern.c_str(), 1);
        return pattern;
    }();
    return folder;
}

}  // namespace fuzz
