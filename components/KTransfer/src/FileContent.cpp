// File copies of the transfer component, through the platform's file functions.
#include "FileContent.h"

#include "ItemAccess.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

// Returns -1 for a non-hex character, so PathOfUri can test both digits before it trusts either of
// them.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool IsSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

}  // namespace

std::wstring PathOfUri(const std::wstring& uri) {
    if (uri.empty()) return {};
    constexpr std::wstring_view kFile = L"file:";
    if (uri.size() > kFile.size() && _wcsnicmp(uri.c_str(), kFile.data(), kFile.size()) == 0) {
        std::wstring rest = uri.substr(kFile.size());
        if (rest.rfind(L"//", 0) == 0) {
            // file://host/path: only the local host names a file of this machine.
            size_t slash = rest.find(L'/', 2);
            // A host with no slash after it leaves no path to return.
            if (slash == std::wstring::npos) return {};
            std::wstring host = rest.substr(2, slash - 2);
            if (!host.empty() && _wcsicmp(host.c_str(), L"localhost") != 0) return {};
            rest = rest.substr(slash);
        }
        std::wstring path;
        for (size_t i = 0; i < rest.size(); ++i) {
            // An escape counts only when two hex digits follow; a stray or cut-off '%' is kept as
            // an ordinary character.
            if (rest[i] == L'%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
                HexValue(rest[i + 2]) >= 0) {
                path += static_cast<wchar_t>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
                i += 2;
            } else {
                path += rest[i];
            }
        }
        return path;
    }
    // Any other scheme ("http:", "content:") names nothing here; a drive letter is no
    // scheme but names no file on this platform either.
    size_t colon = uri.find(L':');
    // A colon ahead of the first slash marks a scheme or a drive. "a/b:c" passes, since its slash
    // comes first; "x:y" does not, because a missing slash gives npos, which is greater than every
    // position.
    if (colon != std::wstring::npos && uri.find_first_of(L"/\\") > colon) return {};
    return uri;
}

std::wstring SafeExtension(const std::wstring& path) {
    size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos) return {};
    size_t separator = path.find_last_of(L"/\\");
    // The last dot belongs to a folder name here, as in "/a.b/c", so the file itself has no
    // extension.
    if (separator != std::wstring::npos && separator > dot) return {};
    std::wstring extension = path.substr(dot + 1);
    if (extension.empty() || extension.size() > 4) return {};
    for (wchar_t c : extension)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')))
            return {};
    return L"." + extension;
}

void EnsureFolder(const std::wstring& folder) {
    if (folder.empty()) Fail(E_INVALIDARG, L"No folder was named.");
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
        Fail(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), L"A file is in the way of a folder.");
    }
    // Trailing separators are dropped before the parent is looked for; otherwise "/a/b/" would
    // name "/a/b" as its own parent. With end at 4 the parent is "/a", which is ensured first by
    // recursion.
    size_t end = folder.size();
    while (end > 0 && IsSeparator(folder[end - 1])) --end;
    size_t parentEnd = folder.find_last_of(L"/\\", end - 1);
    if (parentEnd != std::wstring::npos && parentEnd > 0) EnsureFolder(folder.substr(0, parentEnd));
    // Another caller may create the same folder between the attribute check and this call, so
    // "already exists" is not treated as a failure.
    if (!CreateDirectoryW(folder.substr(0, end).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        Fail(HRESULT_FROM_WIN32(GetLastError()), L"A folder could not be created: " + folder);
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || IsSeparator(folder.back())) return folder + name;
    return folder + L"/" + name;
}

// There are two ways to fail: a missing source, a directory or a failed copy gives an empty path,
// while a folder that cannot be made throws from EnsureFolder. The source is checked first, so a
// missing one creates no folder.
std::wstring CopyIntoFolder(const std::wstring& source, const std::wstring& folder) {
    if (source.empty()) return {};
    DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    EnsureFolder(folder);
    std::wstring guid = NewGuidText();
    // Cuts the braces off the GUID text, leaving 36 of its 38 characters.
    std::wstring name = guid.substr(1, guid.size() - 2) + SafeExtension(source);
    std::wstring target = JoinPath(folder, name);
    // TRUE makes the copy fail rather than overwrite an existing file.
    if (!CopyFileW(source.c_str(), target.c_str(), TRUE)) return {};
    return target;
}

}  // namespace ktransfer
