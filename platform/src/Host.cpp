// UTF-8 conversions for the host side and the platform folder.
#include "platform/Host.h"

#include "platform/Environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    if (c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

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

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
    return out;
}

std::wstring FromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        if (extra < 0 || (b >= 0xF5)) {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        char32_t c = b & (0x3F >> extra);
        std::size_t j = 1;
        for (; j <= std::size_t(extra) && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j)
            c = (c << 6) | (s[i + j] & 0x3F);
        bool complete = j == std::size_t(extra) + 1;
        bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        if (!complete || overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            out += static_cast<wchar_t>(kReplacement);
            i += complete ? j : std::max<std::size_t>(j, 1);
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += j;
    }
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
