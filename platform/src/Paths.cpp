// The mapping of the system's Windows-form paths to POSIX, and the Win32 path queries
// (full, short and long names, the temporary and the current directory). Paths keep
// their Windows form on the system's side; only here do they meet the file system.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "FilesInternal.h"
#include "platform/Environment.h"
#include "platform/Error.h"
#include "platform/Host.h"

namespace {

// Four characters once the escapes are read: two backslashes, a question mark and a backslash.
constexpr std::wstring_view kLongPathPrefix = L"\\\\?\\";

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}
bool IsAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Looks at a path whose long-path prefix is already gone. "UNC" must end the text or be followed
// by a separator, so a folder named "UNCLE" does not match.
bool StartsWithUncMarker(std::wstring_view path) {
    if (path.size() < 3) return false;
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? wchar_t(c - L'a' + L'A') : c; };
    return upper(path[0]) == L'U' && upper(path[1]) == L'N' && upper(path[2]) == L'C' &&
           (path.size() == 3 || IsSeparator(path[3]));
}

// The error a path causes by its form alone, after any long-path prefix.
DWORD ClassifyPath(std::wstring_view path, bool prefixed) {
    // The first matching test decides the error. Success also promises callers that the path has
    // at least one character.
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    // A NUL inside the view would cut the POSIX string short at c_str() and name another file.
    if (path.find(L'\0') != std::wstring_view::npos) return ERROR_INVALID_NAME;
    if (prefixed && StartsWithUncMarker(path)) return ERROR_BAD_NETPATH;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return ERROR_BAD_NETPATH;
    // There are no drives, so "C:\x" is a path that cannot be found; "C:" alone is refused too.
    if (path.size() >= 2 && path[1] == L':' && IsAsciiLetter(path[0])) return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

// The current directory as POSIX text, or the errno of the failure.
int CurrentDirectory(std::string& out) {
    std::vector<char> buffer(512);
    while (!::getcwd(buffer.data(), buffer.size())) {
        // Only ERANGE means that the buffer was too small; it doubles from 512 until the path
        // fits. Other errors end the loop, or it would not stop.
        if (errno != ERANGE) return errno;
        buffer.resize(buffer.size() * 2);
    }
    out = buffer.data();
    return 0;
}

// "/home/x" becomes "\home\x": rooted, but without a drive letter.
std::wstring WindowsForm(std::string_view posixPath) {
    std::wstring text = platform::FromUtf8(posixPath);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text;
}

// Shared by the short and long name queries: the path itself, once it is known to exist.
DWORD ExistingPathName(LPCWSTR path, LPWSTR buffer, DWORD size) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring text(path);  // the buffer may be the input itself
    std::string posix;
    DWORD error = platform::ToPosixPath(text, posix);
    struct stat st {};
    // stat runs only for a path of valid form, and errno is read before another call can change
    // it.
    if (error == ERROR_SUCCESS && ::stat(posix.c_str(), &st) != 0)
        error = platform::Win32ErrorForPath(errno, posix);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    // Hands back the text as it was passed, prefix included; short and long names do not differ
    // here.
    return platform::files::CopyOut(text, buffer, size);
}

}  // namespace

namespace platform {

// Changes the form only: "." and ".." stay for the file system to resolve, and a relative path
// stays relative. On failure out is empty.
DWORD ToPosixPath(std::wstring_view path, std::string& out) {
    out.clear();
    bool prefixed = path.starts_with(kLongPathPrefix);
    if (prefixed) path.remove_prefix(kLongPathPrefix.size());
    if (DWORD error = ClassifyPath(path, prefixed); error != ERROR_SUCCESS) return error;
    std::wstring text(path);
    std::replace(text.begin(), text.end(), L'\\', L'/');
    out = ToUtf8(text);
    return ERROR_SUCCESS;
}

// ENOENT does not say whether the last part or a folder above it is missing, but Win32 has an
// error for each. The parent is therefore looked up: for "/a/b/", if "/a" is a folder the file is
// missing, otherwise the path is.
DWORD Win32ErrorForPath(int err, const std::string& posixPath) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err != ENOENT) return Win32ErrorFromErrno(err);
    std::string_view path = posixPath;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ERROR_FILE_NOT_FOUND;  // in the current folder
    // For a path right below the root the slash itself is kept, as the parent would otherwise be
    // empty.
    std::string parent(path.substr(0, slash == 0 ? 1 : slash));
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                   : ERROR_PATH_NOT_FOUND;
}

}  // namespace platform

namespace platform::files {

// Returns the length without the terminator on success, or the size needed with it when nothing
// was copied. Five characters need a size of 6: size 5 returns 6, size 6 returns 5.
DWORD CopyOut(std::wstring_view text, LPWSTR buffer, DWORD size) {
    DWORD length = static_cast<DWORD>(text.size());
    if (!buffer || size <= length) return length + 1;
    std::copy(text.begin(), text.end(), buffer);
    buffer[length] = L'\0';
    return length;
}

}  // namespace platform::files

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring_view path = lpFileName;
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    bool prefixed = path.starts_with(kLongPathPrefix);
    if (prefixed) path.remove_prefix(kLongPathPrefix.size());
    // Also refuses a lone long-path prefix, which leaves an empty path, before path[0] is read
    // below.
    if (DWORD error = ClassifyPath(path, prefixed); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }

    std::wstring joined;
    // A relative path is joined to the current directory even when it carries the prefix.
    if (!IsSeparator(path[0])) {
        std::string cwd;
        if (int err = CurrentDirectory(cwd); err != 0) {
            platform::SetLastErrorFromErrno(err);
            return 0;
        }
        joined = WindowsForm(cwd) + L'\\';
    }
    joined += path;

    // The parts are views into joined, which must not change until the result is built.
    std::vector<std::wstring_view> parts;
    std::wstring_view rest = joined;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !IsSeparator(rest[end])) ++end;
        std::wstring_view part = rest.substr(0, end);
        // The last part has no separator after it, so the step is limited to what is left.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Doubled separators give empty parts, which are dropped along with ".".
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
            continue;
        }
        parts.push_back(part);
    }

    std::wstring full(prefixed ? kLongPathPrefix : std::wstring_view());
    for (std::wstring_view part : parts) {
        full += L'\\';
        full += part;
    }
    // The root needs its backslash, and a trailing separator in the input is kept. With "\home"
    // current, "x\..\y\" gives "\home\y\".
    if (parts.empty() || IsSeparator(path.back())) full += L'\\';

    DWORD result = platform::files::CopyOut(full, lpBuffer, nBufferLength);
    // CopyOut returns exactly this length only when it copied; otherwise the file part stays
    // untouched, as it would point into an unfilled buffer.
    if (result == full.size() && lpFilePart) {
        std::size_t last = full.rfind(L'\\');
        *lpFilePart = last + 1 == full.size() ? nullptr : lpBuffer + last + 1;
    }
    return result;
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
    return ExistingPathName(lpszLongPath, lpszShortPath, cchBuffer);
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
    return ExistingPathName(lpszShortPath, lpszLongPath, cchBuffer);
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::optional<std::string> dir = platform::GetEnvironmentValue("TMPDIR");
    // An unset and an empty TMPDIR both fall back, so the test of the last character has text to
    // look at.
    std::wstring text = dir && !dir->empty() ? platform::FromUtf8(*dir) : L"/tmp/";
    // Slashes stay in POSIX form here; the path functions in this file accept both kinds.
    if (!IsSeparator(text.back())) text += L'/';
    return platform::files::CopyOut(text, lpBuffer, nBufferLength);
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::string cwd;
    if (int err = CurrentDirectory(cwd); err != 0) {
        platform::SetLastErrorFromErrno(err);
        return 0;
    }
    return platform::files::CopyOut(WindowsForm(cwd), lpBuffer, nBufferLength);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    if (DWORD error = platform::ToPosixPath(lpPathName, path); error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    // Changes the directory of the whole process, and with it the meaning of relative paths on all
    // threads.
    if (::chdir(path.c_str()) != 0) {
        // ENOTDIR gets its own error here, because Win32ErrorForPath would report it as a missing
        // path.
        SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : platform::Win32ErrorForPath(errno, path));
        return FALSE;
    }
    return TRUE;
}
