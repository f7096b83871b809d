// The Win32 directory search for one exact name. The system searches only to learn
// whether a path exists and what it is, so a search here is a lookup of the named entry:
// "*" and "?" are ordinary characters, and a search finds at most one entry.
#include <cerrno>
#include <cstring>

#include "FilesInternal.h"
#include "platform/Error.h"
#include "platform/Handle.h"
#include "platform/Host.h"

namespace {

// A search whose single entry was returned by FindFirstFileW.
class FindObject : public platform::KernelObject {};

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    auto fail = [](DWORD error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (!lpFileName || !lpFindFileData) return fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (DWORD error = platform::ToPosixPath(lpFileName, path); error != ERROR_SUCCESS)
        return fail(error);
    // A search names an entry in a folder; a path that ends in a separator names none.
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return fail(ERROR_FILE_NOT_FOUND);
    std::wstring wideName = platform::FromUtf8(name);
    if (wideName.size() >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);

    platform::files::FileInfo info;
    if (DWORD error = platform::files::QueryFileInfo(path, info); error != ERROR_SUCCESS)
        return fail(error);
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = info.attributes;
    data.ftCreationTime = info.creation;
    data.ftLastAccessTime = info.lastAccess;
    data.ftLastWriteTime = info.lastWrite;
    data.nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(info.size);
    wideName.copy(data.cFileName, wideName.size());
    *lpFindFileData = data;
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(std::make_shared<FindObject>());
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW /*lpFindFileData*/) {
    if (!platform::LookupHandleAs<FindObject>(hFindFile)) return FALSE;
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

BOOL FindClose(HANDLE hFindFile) {
    if (!platform::LookupHandleAs<FindObject>(hFindFile)) return FALSE;
    return CloseHandle(hFindFile);
}
