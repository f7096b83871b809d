// CJFile owns one C runtime file descriptor, opened untranslated and written with raw
// byte counts. Not copyable; one thread at a time.
#pragma once

#include <string_view>

#include "platform/Win32.h"

class CJFile {
public:
    CJFile() = default;
    virtual ~CJFile();
    CJFile(const CJFile&) = delete;
    CJFile& operator=(const CJFile&) = delete;

    // flags: the C runtime's open flags. Writing or creating builds the file's folders;
    // reading a missing file raises ERROR_FILE_NOT_FOUND with the context "File".
    void OpenEx(std::wstring_view path, int flags);
    // Untranslated; with bWrite also read-write and create (not truncated).
    void Open(std::wstring_view path, bool bWrite);
    void CheckFileOpen() const;
    // Writes all the bytes (a short write is retried); returns the count written.
    LONGLONG WriteBytes(const void* data, LONGLONG count);
    void Close();

private:
    int m_nFile = -1;
};
