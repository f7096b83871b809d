#include "PlatformFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

ScopedPlatformFolder::ScopedPlatformFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    if (const char* previous = std::getenv("CORVANE_PLATFORM_DIR")) {
        m_hadPrevious = true;
        m_previous = previous;
    }
    ::setenv("CORVANE_PLATFORM_DIR", m_path.c_str(), 1);
}

ScopedPlatformFolder::~ScopedPlatformFolder() {
    if (m_hadPrevious)
        ::setenv("CORVANE_PLATFORM_DIR", m_previous.c_str(), 1);
    else
        ::unsetenv("CORVANE_PLATFORM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string PlatformTest::ScratchDir() const {
    std::string dir = m_platform.Path() + "/scratch";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace testsupport
