/*
 * Gives a test a temporary folder through an environment variable and restores the old setting
 * afterwards. The constructor makes the folder, tracks it in a process-wide set and then sets the
 * variable; the destructor goes back through the same steps, and an exit handler deletes the
 * folders still tracked.
 */
#include "PlatformFolder.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/Environment.h"
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

namespace testsupport {
namespace {

// The folders made and not yet removed. A death-test child builds its fixture afresh and
// ends with exit(), never reaching the destructor: its folders go when it exits.
struct LiveFolders {
    std::mutex mutex;
    std::set<std::string> paths;
};

LiveFolders& Live() {
    static auto* live = new LiveFolders;  // never destroyed: used from the exit handler
    return *live;
}

void RemoveLiveFolders() {
    LiveFolders& live = Live();
    std::lock_guard hold(live.mutex);
    std::error_code ignored;
    for (const std::string& path : live.paths) std::filesystem::remove_all(path, ignored);
    live.paths.clear();
}

void Track(const std::string& path) {
    // The static initialiser runs once per process, so the handler is registered with the first
    // folder only.
    static const bool registered = std::atexit(RemoveLiveFolders) == 0;
    (void)registered;
    LiveFolders& live = Live();
    std::lock_guard hold(live.mutex);
    live.paths.insert(path);
}

void Untrack(const std::string& path) {
    LiveFolders& live = Live();
    std::lock_guard hold(live.mutex);
    live.paths.erase(path);
}

}  // namespace

ScopedPlatformFolder::ScopedPlatformFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    Track(m_path);
    // m_hadPrevious tells an absent value from an empty one, so the destructor can unset the
    // variable instead of leaving it empty.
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
    Untrack(m_path);
}

std::string PlatformTest::ScratchDir() const {
    // A repeated call finds the folder already there and returns the same path.
    std::string dir = m_platform.Path() + "/scratch";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace testsupport
