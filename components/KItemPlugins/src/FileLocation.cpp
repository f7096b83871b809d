// Turns an item's "URI" into the path of a local file, refusing anything that is not
// one. The refusal is lexical and happens before any file call, so that a URI of
// another scheme or a device path cannot make the plug-ins touch the network or a
// device; the regular-file test then keeps FIFOs and devices reached by other names
// (symbolic links) from being opened.
#include "FileLocation.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Text.h"

namespace kitemplugins {
namespace {

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool IsAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           platform::CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The path of a file URI (the text after "file:"), percent-decoded as UTF-8.
std::optional<std::wstring> PathOfFileURI(std::wstring_view rest) {
    size_t end = rest.find_first_of(L"?#");
    if (end != std::wstring_view::npos) rest = rest.substr(0, end);
    if (rest.size() >= 2 && rest[0] == L'/' && rest[1] == L'/') {
        rest.remove_prefix(2);
        size_t slash = rest.find(L'/');
        if (slash == std::wstring_view::npos) return std::nullopt;
        std::wstring_view host = rest.substr(0, slash);
        // A file of another machine would be reached over the network.
        if (!host.empty() && platform::CompareNoCase(host, L"localhost") != 0) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest[0] != L'/') return std::nullopt;

    std::string bytes;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != L'%') {
            bytes += platform::ToUtf8(rest.substr(i, 1));
            continue;
        }
        int high = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
        int low = high >= 0 ? HexValue(rest[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    std::wstring path = platform::FromUtf8(bytes);
    // "file:///C:/x" is the Windows form of a drive path: keep it a drive path, so that it
    // is refused below instead of naming a folder "C:" under the root.
    if (path.size() >= 3 && IsAsciiLetter(path[1]) && path[2] == L':') path.erase(0, 1);
    return path;
}

bool IsUnder(std::wstring_view path, std::wstring_view folder) {
    return path.size() >= folder.size() && path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == L'\\');
}

}  // namespace

std::optional<std::wstring> LocalFileFromURI(std::wstring_view uri) {
    if (uri.empty() || uri.find(L'\0') != std::wstring_view::npos) return std::nullopt;

    std::wstring path;
    if (StartsWithNoCase(uri, L"file:")) {
        std::optional<std::wstring> decoded = PathOfFileURI(uri.substr(5));
        if (!decoded) return std::nullopt;
        path = std::move(*decoded);
    } else {
        // A URI of any other scheme starts with the scheme's name, so it is no rooted
        // path and is refused below.
        path = uri;
    }

    // "\\?\" only lifts the length limit of the path behind it; every other path that
    // starts with two separators is UNC or the device namespace ("\\.\").
    if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' &&
        path[3] == L'\\')
        path.erase(0, 4);
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return std::nullopt;
    if (path.empty() || !IsSeparator(path[0])) return std::nullopt;

    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return std::nullopt;
    full.resize(length);

    for (std::wstring_view tree : {L"\\dev", L"\\proc", L"\\sys"})
        if (IsUnder(full, tree)) return std::nullopt;
    return full;
}

bool IsRegularFile(const std::wstring& path) {
    std::string posixPath;
    if (platform::ToPosixPath(path, posixPath) != ERROR_SUCCESS) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(posixPath, error);
}

}  // namespace kitemplugins
