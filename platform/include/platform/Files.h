// Win32 files, directories and paths over POSIX.
//
// Every function takes paths in Windows form and maps them with ToPosixPath: a "\\?\"
// prefix is dropped, "\" becomes "/", the text is encoded as UTF-8. "/home/u/x" and
// "\home\u\x" therefore name the same file; a relative path is relative to the current
// directory. A drive-letter path fails with ERROR_PATH_NOT_FOUND and a UNC path with
// ERROR_BAD_NETPATH. A file name containing "\" cannot be named; "." and ".." are
// resolved by the file system, not lexically (GetFullPathNameW excepted).
//
// Share modes are enforced within the process: an open whose access the share mode of
// an existing open does not allow, or whose share mode does not allow an existing open's
// access, fails with ERROR_SHARING_VIOLATION; so do DeleteFileW and MoveFileExW on a file
// open without FILE_SHARE_DELETE. Other processes are not seen.
//
// The read-only attribute is "no write permission bit set". It is honoured by this layer
// itself (also for root): writing opens and DeleteFileW fail with ERROR_ACCESS_DENIED.
//
// FindFirstFileW searches for one exact name: "*" and "?" are ordinary characters.
// Overlapped (asynchronous) I/O is not supported. All functions may be called from any
// thread; they report failures through SetLastError.
#pragma once

#include <string>
#include <string_view>

#include "platform/Automation.h"  // FILETIME
#include "platform/Types.h"

typedef LONG* PLONG;
typedef LARGE_INTEGER* PLARGE_INTEGER;

// ---- Access rights, share modes, dispositions, attributes and flags ----------------------

#ifndef DELETE
#define DELETE 0x00010000u
#endif
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#define MOVEFILE_CREATE_HARDLINK 0x00000010u
#define MOVEFILE_FAIL_IF_NOT_TRACKABLE 0x00000020u

// ---- Records ----------------------------------------------------------------------------

// Only synchronous handles exist here; the record is declared for the signatures.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW* PWIN32_FIND_DATAW;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
typedef WIN32_FILE_ATTRIBUTE_DATA* LPWIN32_FILE_ATTRIBUTE_DATA;

// ---- Path mapping for the platform layer ------------------------------------------------

namespace platform {

// The POSIX form of a Windows-form path (see above): ERROR_SUCCESS, or the error the
// path alone already causes (ERROR_PATH_NOT_FOUND for an empty or drive-letter path,
// ERROR_BAD_NETPATH for a UNC path, ERROR_INVALID_NAME for an embedded zero).
DWORD ToPosixPath(std::wstring_view path, std::string& out);

// The Win32 error for a failed POSIX call on a path: ENOENT is ERROR_PATH_NOT_FOUND when
// the folder of the path is missing too, else ERROR_FILE_NOT_FOUND; the rest as
// Win32ErrorFromErrno.
DWORD Win32ErrorForPath(int err, const std::string& posixPath);

}  // namespace platform

// ---- Files through handles --------------------------------------------------------------

// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS;
// CREATE_NEW on one fails with ERROR_FILE_EXISTS. A directory opens only with
// FILE_FLAG_BACKUP_SEMANTICS. FILE_ATTRIBUTE_READONLY makes a new file read-only;
// FILE_FLAG_DELETE_ON_CLOSE removes the file when its last handle goes. The handle is
// closed with CloseHandle.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// lpOverlapped must be null (ERROR_INVALID_PARAMETER otherwise).
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);

// ---- Searching --------------------------------------------------------------------------

// Finds the one entry of that exact name (see above). The handle is closed with FindClose.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// ---- Files and directories by name ------------------------------------------------------

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
BOOL DeleteFileW(LPCWSTR lpFileName);
// MOVEFILE_REPLACE_EXISTING replaces the destination atomically, a read-only one too.
// MOVEFILE_DELAY_UNTIL_REBOOT, MOVEFILE_CREATE_HARDLINK and
// MOVEFILE_FAIL_IF_NOT_TRACKABLE are refused with ERROR_INVALID_PARAMETER.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// MoveFileExW with MOVEFILE_COPY_ALLOWED.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// Copies content, permission bits (the read-only attribute) and the last write time.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// Plain files are FILE_ATTRIBUTE_ARCHIVE, plus FILE_ATTRIBUTE_READONLY without any
// write bit; directories FILE_ATTRIBUTE_DIRECTORY. Symbolic links are followed.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation);
// Only FILE_ATTRIBUTE_READONLY has an effect: setting it clears every write bit,
// clearing it restores the owner's write bit and those the umask allows.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// ---- Paths ------------------------------------------------------------------------------
// The functions that return text follow the Win32 size contract: when the buffer is too
// small they return the size needed including the terminator, otherwise the length
// written without it.

// The absolute path in Windows form ("\" separators), worked out from the text alone:
// a rooted path stays rooted, a relative one is joined to the current directory, "."
// and ".." are collapsed, a trailing separator kept. *lpFilePart points at the last
// component, or is null when the path ends with a separator.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart);
// Short and long names are the path itself; the path must exist.
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
// $TMPDIR, else "/tmp/", always ending with a separator.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// The current directory in Windows form ("\" separators, no trailing one).
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
