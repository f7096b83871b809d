#include "PlatformFolder.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/Environment.h"
#include <filesystem>
#include <stdexcept>

namespace testsupport {

ScopedPlatformFolder::ScopedPlatformFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    if (auto previous = platform::GetEnvironmentValue("CORVANE_PLATFORM_DIR")) {
        m_hadPrevious = true;
        m_previous = *previous;
    }
    platform::SetEnvironmentValue("CORVANE_PLATFORM_DIR", m_path);
}

ScopedPlatformFolder::~ScopedPlatformFolder() {
    platform::SetEnvironmentValue("CORVANE_PLATFORM_DIR",
                                  m_hadPrevious ? std::optional<std::string>(m_previous) : std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string PlatformTest::ScratchDir() const {
    std::string dir = m_platform.Path() + "/scratch";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace testsupport
