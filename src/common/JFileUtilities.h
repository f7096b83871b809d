// Static path and file functions: splitting and joining paths, the long-path form,
// short and long names, the temporary directory; existence, size, the read-only
// attribute, deleting, moving and building directories; and text files in a chosen
// encoding. No state: every member may run on any number of threads at once. Paths
// are Windows-form text ("\" put in, "/" accepted); a POSIX absolute path is a rooted
// path and works throughout.
#pragma once

#include <string>
#include <string_view>

#include "common/JBuf.h"

enum EJTextEncoding : LONG {
    EJTextEncoding_Detect = 0,  // the existing file's encoding (appending only)
    EJTextEncoding_Ansi = 1,
    EJTextEncoding_UTF16LE = 2,
    EJTextEncoding_UTF16BE = 3,
    EJTextEncoding_UTF8 = 4,
};

class CJFileUtilities {
public:
    // ---- Paths ----
    static std::wstring GetFilenameFromPath(std::wstring_view path);
    static std::wstring GetPathFromFilename(std::wstring_view path);
    static void EnsurePathSeparatorAtEnd(std::wstring& path, std::wstring_view separator);
    // Raises 1010 for an empty first path with a non-empty second.
    static std::wstring ConcatPathname(std::wstring_view first, std::wstring_view second);
    static std::wstring SetPathSeparator(std::wstring_view path, wchar_t separator);
    static bool IsRelativePath(std::wstring_view path);
    // The whole file name when it has no extension (".profile" stays ".profile").
    static std::wstring GetFilenameWithoutExtension(std::wstring_view path);
    static std::wstring GetFileExtension(std::wstring_view path);
    static std::wstring GetUnicodePath(std::wstring_view path);
    static std::wstring& RemoveUnicodePath(std::wstring& path);
    static std::wstring GetShortFilePath(std::wstring_view path, bool& bShortened);
    static std::wstring GetShortFilePath(std::wstring_view path);
    // Raises the Win32 error (with "File" and "FileSentToWin32") for a missing path.
    static std::wstring GetLongFilePath(std::wstring_view path);
    // Ends with "\".
    static std::wstring GetTempDirectory();

    // ---- Files and directories ----
    // Exact: the last component is a name, never a pattern; false for a trailing separator.
    static bool FileExists(std::wstring_view path);
    static bool IsDirectory(std::wstring_view path);
    // 0 when the file cannot be opened.
    static ULONGLONG GetFileSize(std::wstring_view path);
    // Raises the C library's error number and text.
    static void SetFileReadonly(std::wstring_view path, bool bReadonly);
    static void DeleteFileW(const wchar_t* path, bool bForce);
    // Without bFailIfExists an existing destination is replaced atomically.
    static void MoveFileW(std::wstring_view source, std::wstring_view destination, bool bFailIfExists);
    static void BuildDirectory(std::wstring_view directory);

    // ---- Text files ----
    // Text from bytes: by byte-order mark, else by the system's Unicode test, else in the
    // default encoding. The buffer is left as it was.
    static std::wstring FileContentToString(CJBuf& buffer, LONG defaultEncoding);
    // Appends the text's bytes (after the mark, with bBOM) to the buffer; an encoding
    // outside 1 to 4 raises 1010 and leaves the buffer unchanged.
    static void StringToFileContent(std::wstring_view text, CJBuf& buffer, LONG encoding, bool bBOM);
    // Writes or appends (following the existing file's encoding with encoding 0).
    static void WriteTextFile(std::wstring_view path, std::wstring_view text, bool bAppend, LONG encoding);
};
