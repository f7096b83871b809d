// UTF-8 conversions for the host side and the platform folder.
#include "platform/Host.h"

#include "platform/CodePage.h"
#include "platform/Environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

// Creates every missing level of an absolute POSIX path with the given mode.
void MakeDirectories(const std::string& path, mode_t mode) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string level = path.substr(0, pos);
        if (::mkdir(level.c_str(), mode) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the platform folder " + level + ": " +
                                     std::strerror(errno));
    }
}

}  // namespace

// One UTF-8 codec for the whole layer: the code-page conversion's, without strictness
// (invalid input becomes U+FFFD).
std::string ToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(std::string_view text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string PlatformDirectory() {
    // Through the platform's environment lock: other threads may be changing variables.
    std::string dir;
    if (auto explicitDir = GetEnvironmentValue("CORVANE_PLATFORM_DIR"); explicitDir && !explicitDir->empty()) {
        dir = *explicitDir;
    } else if (auto xdg = GetEnvironmentValue("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        dir = *xdg + "/corvane";
    } else {
        auto home = GetEnvironmentValue("HOME");
        dir = (home && !home->empty() ? *home : std::string("/tmp")) + "/.local/share/corvane";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/') throw std::runtime_error("the platform folder must be absolute: " + dir);
    MakeDirectories(dir, 0700);
    return dir;
}

}  // namespace platform
