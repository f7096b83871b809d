// Path functions, file and directory operations and text files. Paths go to the system
// in their long-path form; the platform maps that form (and POSIX paths) to its files.
#include "common/JFileUtilities.h"

#include <climits>
#include <cstring>

#include "common/JException.h"
#include "common/JString.h"
#include "platform/CodePage.h"
#include "platform/CrtFile.h"
#include "platform/Files.h"

namespace {

// The UNC prefix begins with these same four characters, so a search for this prefix also stops at
// a UNC prefix. RemoveUnicodePath compares the two positions to tell them apart.
const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kUncPrefix[] = L"\\\\?\\UNC\\";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool BeginsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Gives npos when the path has no separator; the callers then treat the whole text as a file name.
std::size_t LastSeparator(std::wstring_view path) { return path.find_last_of(L"\\/"); }

// The C library's error for a Win32 error, as the C runtime maps and describes it.
[[noreturn]] void ThrowCrtError(int err, std::wstring_view function, LONG line) {
    // The line is passed in so that the exception names the place of the failed call and not this
    // helper. An error number of zero, or one without a text, is raised as ERR_UNDEFINED.
    wchar_t text[1024] = {};
    if (err == 0 || _wcserror_s(text, 1024, err) != 0 || !text[0])
        throw CJException::FromCode(ERR_UNDEFINED, JSOURCEFILE, line, function);
    throw CJException(text, err, JSOURCEFILE, line, function);
}

// Closes a handle at the end of the scope.
class HandleCloser {
public:
    // Takes over the handle. Null and INVALID_HANDLE_VALUE are both accepted and never closed, as
    // Win32 functions differ in which of them reports a failure.
    explicit HandleCloser(HANDLE h) : m_h(h) {}
    ~HandleCloser() {
        if (m_h && m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    // A copy would close the same handle a second time.
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    HANDLE m_h;
};

// Appends bytes to a buffer in one growth and one copy, under the buffer's lock.
void AppendBytes(CJBuf& buffer, const void* bytes, std::size_t count) {
    // With nothing to add, the buffer is neither locked nor grown, and the source pointer may be
    // null.
    if (count == 0) return;
    LONGLONG old = buffer.GetSize();
    CJLockHolder hold(buffer);
    // Growing can move the block, so the copy goes through the returned pointer. With a 2-byte
    // mark present and 10 bytes to add, the buffer grows to 12 and the copy starts at offset 2.
    BYTE* data = buffer.Realloc(old + static_cast<LONGLONG>(count));
    std::memcpy(data + old, bytes, count);
}

// Counted in characters, not bytes.
const std::size_t kContentContextLimit = 256;

}  // namespace

// ---- Paths ------------------------------------------------------------------------------

std::wstring CJFileUtilities::GetFilenameFromPath(std::wstring_view path) {
    JTRY {
        std::size_t slash = LastSeparator(path);
        return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
    }
    JCATCH(L"CJFileUtilities::GetFilenameFromPath")
}

// The counterpart of GetFilenameFromPath: it keeps the last separator, so the two results joined
// give the path again. A bare file name gives an empty text.
std::wstring CJFileUtilities::GetPathFromFilename(std::wstring_view path) {
    JTRY {
        std::size_t slash = LastSeparator(path);
        return slash == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, slash + 1));
    }
    JCATCH(L"CJFileUtilities::GetPathFromFilename")
}

// An empty path stays empty, because a separator added to it would turn "no path" into the root.
void CJFileUtilities::EnsurePathSeparatorAtEnd(std::wstring& path, std::wstring_view separator) {
    JTRY {
        if (!path.empty() && !IsSeparator(path.back())) path += separator;
    }
    JCATCH(L"CJFileUtilities::EnsurePathSeparatorAtEnd")
}

// Joins with one separator at the seam: "C:\a" with "b" and "C:\a\" with "\b" both give "C:\a\b".
// Just one leading separator is dropped from the second part. An empty second part returns the
// first unchanged, even when that is empty too.
std::wstring CJFileUtilities::ConcatPathname(std::wstring_view first, std::wstring_view second) {
    JTRY {
        if (second.empty()) return std::wstring(first);
        if (first.empty()) {
            CJException e = CJException::FromCode(ERR_INVALID_PARAMETER, JSOURCEFILE, __LINE__,
                                                  L"CJFileUtilities::ConcatPathname");
            e.AddInfo(L"CJFileUtilities::ConcatPathname() str1", first);
            e.AddInfo(L"CJFileUtilities::ConcatPathname() str2", second);
            throw e;
        }
        std::wstring result(first);
        EnsurePathSeparatorAtEnd(result, L"\\");
        result += IsSeparator(second.front()) ? second.substr(1) : second;
        return result;
    }
    JCATCH(L"CJFileUtilities::ConcatPathname")
}

// Replaces one character by one, so the length and the positions within the path stay the same.
std::wstring CJFileUtilities::SetPathSeparator(std::wstring_view path, wchar_t separator) {
    JTRY {
        std::wstring out(path);
        for (wchar_t& c : out)
            if (IsSeparator(c)) c = separator;
        return out;
    }
    JCATCH(L"CJFileUtilities::SetPathSeparator")
}

// Absolute means a colon in second place or two leading backslashes. A rooted path such as "\a" or
// "/a" therefore counts as relative, and so does "//server" until its separators are converted,
// which is why GetUnicodePath converts first.
bool CJFileUtilities::IsRelativePath(std::wstring_view path) {
    JTRY {
        if (path.size() >= 2 && path[1] == L':') return false;
        return !BeginsWith(path, L"\\\\");
    }
    JCATCH(L"CJFileUtilities::IsRelativePath")
}

// Cuts by length from the end, so just the last extension goes: "a.tar.gz" loses the 3 characters
// of ".gz" and gives "a.tar".
std::wstring CJFileUtilities::GetFilenameWithoutExtension(std::wstring_view path) {
    JTRY {
        std::wstring name = GetFilenameFromPath(path);
        std::size_t extension = GetFileExtension(name).size();
        return name.substr(0, name.size() - extension);
    }
    JCATCH(L"CJFileUtilities::GetFilenameWithoutExtension")
}

// The result includes the dot. In "C:\a\b.txt" the name starts at 5 and the dot is at 6, giving
// ".txt"; in "C:\a.b\c" the dot at 4 lies before the name at 7, so the result is empty.
std::wstring CJFileUtilities::GetFileExtension(std::wstring_view path) {
    JTRY {
        std::size_t dot = path.rfind(L'.');
        std::size_t slash = LastSeparator(path);
        std::size_t nameStart = slash == std::wstring_view::npos ? 0 : slash + 1;
        // The dot must lie in the file name and not open it (".profile" has none).
        if (dot == std::wstring_view::npos || dot <= nameStart ||
            (slash != std::wstring_view::npos && dot < slash))
            return {};
        return std::wstring(path.substr(dot));
    }
    JCATCH(L"CJFileUtilities::GetFileExtension")
}

// "C:/a" becomes "\\?\C:\a" and "\\srv\x" becomes "\\?\UNC\srv\x"; relative and rooted paths get
// no prefix. A path already in long form comes back unchanged, so repeated calls do no harm. That
// test must precede the one for two backslashes, which a long-form path would also pass, gaining a
// second prefix.
std::wstring CJFileUtilities::GetUnicodePath(std::wstring_view path) {
    JTRY {
        std::wstring normal = SetPathSeparator(path, L'\\');
        if (IsRelativePath(normal)) return normal;
        if (BeginsWith(normal, kLongPrefix)) return normal;
        if (BeginsWith(normal, L"\\\\")) return kUncPrefix + normal.substr(2);
        return kLongPrefix + normal;
    }
    JCATCH(L"CJFileUtilities::GetUnicodePath")
}

// Changes the caller's string and returns a reference to it. Prefixes are removed wherever they
// stand, not just at the start, and each pass shortens the text, so the loop ends.
std::wstring& CJFileUtilities::RemoveUnicodePath(std::wstring& path) {
    JTRY {
        for (;;) {
            std::size_t unc = path.find(kUncPrefix);
            std::size_t plain = path.find(kLongPrefix);
            if (plain == std::wstring::npos) break;
            // Equal positions mean that the prefix found is the UNC one. It must shrink to two
            // backslashes, "\\?\UNC\srv" to "\\srv"; erasing just the four characters would leave
            // "UNC\srv". The sizes are reduced by one for the terminating null.
            if (unc != std::wstring::npos && unc == plain)
                path.replace(unc, std::size(kUncPrefix) - 1, L"\\\\");
            else
                path.erase(plain, std::size(kLongPrefix) - 1);
        }
        return path;
    }
    JCATCH(L"CJFileUtilities::RemoveUnicodePath")
}

// Never fails for a missing file: when the system gives no short name, the caller's path comes
// back with any long prefix removed. The flag tells which of the two happened.
std::wstring CJFileUtilities::GetShortFilePath(std::wstring_view path, bool& bShortened) {
    JTRY {
        std::wstring longForm = GetUnicodePath(SetPathSeparator(path, L'\\'));
        wchar_t buffer[MAX_PATH] = {};
        DWORD length = GetShortPathNameW(longForm.c_str(), buffer, MAX_PATH);
        std::wstring result;
        if (length >= 1 && length < MAX_PATH) {
            result.assign(buffer, length);
            // Set whenever the system delivered a name, even if that name is no shorter than the
            // one given.
            bShortened = true;
        } else {
            result = path;
            bShortened = false;
        }
        return RemoveUnicodePath(result);
    }
    JCATCH(L"CJFileUtilities::GetShortFilePath")
}

std::wstring CJFileUtilities::GetShortFilePath(std::wstring_view path) {
    bool ignored = false;
    return GetShortFilePath(path, ignored);
}

// Asks for the size first and then for the text. The buffer is cut at its first null, since it was
// made larger than the text. A path that already starts with two backslashes is sent as it stands;
// others go through GetUnicodePath.
std::wstring CJFileUtilities::GetLongFilePath(std::wstring_view path) {
    JTRY {
        std::wstring sent = path.size() > 1 && BeginsWith(path, L"\\\\") ? std::wstring(path) : GetUnicodePath(path);
        auto fail = [&](LONG line) {
            // The last error is read before anything else here, as later calls could replace it.
            CJException e = CJException::FromWin32(GetLastError(), JSOURCEFILE, line, L"CJFileUtilities::GetLongFilePath");
            e.AddInfo(L"File", path);
            e.AddInfo(L"FileSentToWin32", sent);
            throw e;
        };
        DWORD needed = GetLongPathNameW(sent.c_str(), nullptr, 0);
        if (needed == 0) fail(__LINE__);
        std::wstring buffer(needed + 1, L'\0');
        DWORD length = GetLongPathNameW(sent.c_str(), buffer.data(), needed + 1);
        if (length == 0) fail(__LINE__);
        buffer.resize(std::wcslen(buffer.c_str()));
        return RemoveUnicodePath(buffer);
    }
    JCATCH(L"CJFileUtilities::GetLongFilePath")
}

// The separator is added after variables are expanded, because expansion can change the end of the
// text. The final GetLongFilePath replaces short names and also makes a missing directory raise an
// error.
std::wstring CJFileUtilities::GetTempDirectory() {
    JTRY {
        DWORD needed = GetTempPathW(0, nullptr);
        std::wstring buffer(needed + 1, L'\0');
        DWORD length = GetTempPathW(needed + 1, buffer.data());
        if (length == 0) JTHROW_WIN32(GetLastError(), L"CJFileUtilities::GetTempDirectory");
        buffer.resize(length);
        std::wstring expanded = CJStringHelper::ExpandEnvironmentVariables(buffer);
        EnsurePathSeparatorAtEnd(expanded, L"\\");
        return GetLongFilePath(expanded);
    }
    JCATCH(L"CJFileUtilities::GetTempDirectory")
}

// ---- Files and directories --------------------------------------------------------------

bool CJFileUtilities::FileExists(std::wstring_view path) {
    JTRY {
        // An exact test of the name: a directory search would let wildcards in the last
        // component match other files.
        if (path.empty() || IsSeparator(path.back())) return false;
        if (GetFileAttributesW(GetUnicodePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        return GetFileAttributesW(GetShortFilePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    JCATCH(L"CJFileUtilities::FileExists")
}

// A drive root such as "C:\" is accepted by its form alone, without asking the system. Otherwise
// one trailing separator is removed before the query; if nothing is left, the path was the root
// and the result is true. An empty path gives false.
bool CJFileUtilities::IsDirectory(std::wstring_view path) {
    JTRY {
        if (path.size() == 3 && path[1] == L':' && IsSeparator(path[2])) return true;
        std::wstring_view trimmed = path;
        if (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.remove_suffix(1);
        if (trimmed.empty()) return !path.empty();  // the root itself
        DWORD attributes = GetFileAttributesW(GetUnicodePath(trimmed).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    JCATCH(L"CJFileUtilities::IsDirectory")
}

// Asks for the attributes right only, so the content need not be readable. Zero stands for an
// empty file as well as for a failure, so it doesn't prove that the file exists.
ULONGLONG CJFileUtilities::GetFileSize(std::wstring_view path) {
    JTRY {
        HANDLE h = CreateFileW(GetUnicodePath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 0;
        HandleCloser closer(h);
        DWORD high = 0;
        DWORD low = ::GetFileSize(h, &high);
        if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return 0;
        return (static_cast<ULONGLONG>(high) << 32) | low;
    }
    JCATCH(L"CJFileUtilities::GetFileSize")
}

// Reads the attributes and writes them back with one bit changed, which keeps hidden, system and
// other flags.
void CJFileUtilities::SetFileReadonly(std::wstring_view path, bool bReadonly) {
    std::wstring longForm = GetUnicodePath(path);
    DWORD attributes = GetFileAttributesW(longForm.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        ThrowCrtError(platform::ErrnoFromWin32Error(GetLastError()), L"CJFileUtilities::SetFileReadonly", __LINE__);
    // The cast keeps the complement in the unsigned type of the attributes.
    attributes = bReadonly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (!SetFileAttributesW(longForm.c_str(), attributes))
        ThrowCrtError(platform::ErrnoFromWin32Error(GetLastError()), L"CJFileUtilities::SetFileReadonly", __LINE__);
}

// A null path is handled as an empty one. With bForce the read-only attribute is cleared first,
// because the system refuses to delete a read-only file. For a missing file that step already
// fails, so the error is then the C library's and lacks the ERR_DELETE_FILE entry.
void CJFileUtilities::DeleteFileW(const wchar_t* path, bool bForce) {
    JTRY {
        std::wstring file = path ? path : L"";
        if (bForce) SetFileReadonly(file, false);
        if (!::DeleteFileW(GetUnicodePath(file).c_str())) {
            // The system's reason is captured first; the entry added next says which operation
            // failed.
            CJException e = CJException::FromWin32(GetLastError(), JSOURCEFILE, __LINE__, L"CJFileUtilities::DeleteFileW");
            e.AddEntry(JErrorText(ERR_DELETE_FILE), ERR_DELETE_FILE);
            e.AddInfo(L"File", file);
            throw e;
        }
    }
    JCATCH(L"CJFileUtilities::DeleteFileW")
}

void CJFileUtilities::MoveFileW(std::wstring_view source, std::wstring_view destination, bool bFailIfExists) {
    JTRY {
        std::wstring from = GetUnicodePath(source), to = GetUnicodePath(destination);
        // Replacing is one rename: a failed move never loses the destination.
        BOOL moved = bFailIfExists ? ::MoveFileW(from.c_str(), to.c_str())
                                   : MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!moved) {
            // Both paths are reported as the caller wrote them, not in their long form.
            CJException e = CJException::FromWin32(GetLastError(), JSOURCEFILE, __LINE__, L"CJFileUtilities::MoveFileW");
            e.AddEntry(JErrorText(ERR_MOVE_FILE), ERR_MOVE_FILE);
            e.AddInfo(L"SrcFile", source);
            e.AddInfo(L"DstFile", destination);
            throw e;
        }
    }
    JCATCH(L"CJFileUtilities::MoveFileW")
}

// Creates each missing level from the top down. The long prefix is removed before splitting, since
// its own separators would otherwise yield a false first part. An existing directory is a success,
// a file of that name raises ERR_CREATE_DIRECTORY, and an empty path raises ERR_INVALID_PARAMETER.
void CJFileUtilities::BuildDirectory(std::wstring_view directory) {
    JTRY {
        if (FileExists(directory) || IsDirectory(directory)) {
            // IsDirectory is asked again because FileExists is also true for plain files.
            if (IsDirectory(directory)) return;
            CJException e = CJException::FromCode(ERR_CREATE_DIRECTORY, JSOURCEFILE, __LINE__,
                                                  L"CJFileUtilities::BuildDirectory");
            e.AddInfo(L"Directory", directory);
            throw e;
        }
        if (directory.empty()) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJFileUtilities::BuildDirectory");
        std::wstring plain(directory);
        RemoveUnicodePath(plain);
        try {
            // Split at both separators: "/" separates here as everywhere else.
            std::vector<std::wstring> parts = CJStringHelper::TokenizeString(plain, L"\\/");
            // Holds the path built so far; each turn of the loop adds one level to it.
            std::wstring start;
            std::size_t first = 0;
            // Splitting loses the leading separator, so it is noted here: "/a/b" must start with
            // "\a", while "a/b" starts with "a".
            bool rooted = !plain.empty() && IsSeparator(plain.front());
            // A drive is a starting point, not a directory to create: for "C:\a\b" the loop begins
            // at index 1 and creates "C:\a", then "C:\a\b".
            if (!parts.empty() && parts[0].find(L':') != std::wstring::npos) {
                start = parts[0];
                // Skips the part already placed in start.
                first = 1;
            } else if (BeginsWith(SetPathSeparator(plain, L'\\'), L"\\\\") && !parts.empty()) {
                // Puts back the two backslashes that splitting removed. This first part is not
                // created either.
                start = L"\\\\" + parts[0];
                first = 1;
            }
            for (std::size_t i = first; i < parts.size(); ++i) {
                // A path without any root is built below the current directory.
                start += (i == 0 && !rooted) ? parts[i] : L"\\" + parts[i];
                if (!CreateDirectoryW(start.c_str(), nullptr)) {
                    DWORD error = GetLastError();
                    // Upper levels normally exist already, and another thread or process may
                    // create one between the check above and this call.
                    if (error == ERROR_ALREADY_EXISTS) continue;
                    // Wraps the Win32 code as an HRESULT, so error 5 becomes 0x80070005; the text
                    // and the exception use that same number.
                    HRESULT hr = HRESULT_FROM_WIN32(error);
                    throw CJException(GetErrorMessageText(hr, 0), hr, JSOURCEFILE, __LINE__,
                                      L"CJFileUtilities::BuildDirectory");
                }
            }
        } catch (CJException& e) {
            // Changes the exception in flight and rethrows that same object, so the original cause
            // stays in it.
            e.AddEntry(JErrorText(ERR_CREATE_DIRECTORY), ERR_CREATE_DIRECTORY);
            e.AddInfo(L"Directory", plain);
            throw;
        }
    }
    JCATCH(L"CJFileUtilities::BuildDirectory")
}

// ---- Text files -------------------------------------------------------------------------

std::wstring CJFileUtilities::FileContentToString(CJBuf& buffer, LONG defaultEncoding) {
    JTRY {
        CJLockHolder hold(buffer);
        const BYTE* bytes = buffer.GetData();
        LONGLONG total = buffer.GetSize();
        if (!bytes || total <= 0) return {};
        std::size_t count = static_cast<std::size_t>(total);

        LONG encoding = defaultEncoding;
        std::size_t skip = 0;
        if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
            // A mark overrides the default encoding and is skipped so that it doesn't become the
            // first character.
            encoding = EJTextEncoding_UTF16LE;
            skip = 2;
        } else if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
            encoding = EJTextEncoding_UTF16BE;
            skip = 2;
        } else if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            encoding = EJTextEncoding_UTF8;
            skip = 3;
        } else if (count <= INT_MAX) {
            // Without a mark the content is examined, and a positive result also overrides the
            // default. The system test takes an int length, so larger content keeps the default.
            INT tests = IS_TEXT_UNICODE_UNICODE_MASK;
            if (IsTextUnicode(bytes, static_cast<int>(count), &tests)) {
                encoding = EJTextEncoding_UTF16LE;
            } else {
                // Set again, because the first call replaced the requested tests with its results.
                tests = IS_TEXT_UNICODE_REVERSE_MASK;
                if (IsTextUnicode(bytes, static_cast<int>(count), &tests)) encoding = EJTextEncoding_UTF16BE;
            }
        }
        const BYTE* text = bytes + skip;
        std::size_t length = count - skip;
        if (length == 0) return {};
        switch (encoding) {
            case EJTextEncoding_Ansi:
            case EJTextEncoding_UTF8:
                // The conversion takes a 32-bit count; a larger length would be cut by the cast
                // below.
                if (length > static_cast<std::size_t>(INT_MAX)) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJFileUtilities::FileContentToString");
                {
                    // Up to the first zero byte: the conversion is given the bytes before it.
                    const void* end = std::memchr(text, 0, length);
                    // For the bytes "ab", zero, "cd" this is 2, so "cd" is dropped. UTF-16 is not
                    // cut this way, as its ordinary characters contain zero bytes.
                    std::size_t n = end ? static_cast<std::size_t>(static_cast<const BYTE*>(end) - text) : length;
                    if (n == 0) return {};
                    return CJStringHelper::MultiByteToString(
                        text, static_cast<LONG>(n), encoding == EJTextEncoding_Ansi ? CP_THREAD_ACP : CP_UTF8);
                }
            // The caller's bytes are never changed: big-endian text is decoded as it stands.
            case EJTextEncoding_UTF16LE: return platform::Utf16BytesToWide(text, length, false);
            case EJTextEncoding_UTF16BE: return platform::Utf16BytesToWide(text, length, true);
            // Reached when the default is EJTextEncoding_Detect or an unknown value and the
            // content gave no answer.
            default: return {};
        }
    }
    JCATCH(L"CJFileUtilities::FileContentToString")
}

// The encoding is checked before the first append, so a refused call adds nothing. The mark is
// written even for an empty text, which gives an empty file its encoding. Existing content of the
// buffer stays in front.
void CJFileUtilities::StringToFileContent(std::wstring_view text, CJBuf& buffer, LONG encoding, bool bBOM) {
    JTRY {
        if (encoding < EJTextEncoding_Ansi || encoding > EJTextEncoding_UTF8)
            JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJFileUtilities::StringToFileContent");
        if (bBOM) {
            // ANSI has no mark, so bBOM has no effect for it.
            static const BYTE kLE[] = {0xFF, 0xFE}, kBE[] = {0xFE, 0xFF}, kUTF8[] = {0xEF, 0xBB, 0xBF};
            if (encoding == EJTextEncoding_UTF16LE) AppendBytes(buffer, kLE, sizeof kLE);
            if (encoding == EJTextEncoding_UTF16BE) AppendBytes(buffer, kBE, sizeof kBE);
            if (encoding == EJTextEncoding_UTF8) AppendBytes(buffer, kUTF8, sizeof kUTF8);
        }
        if (text.empty()) return;
        if (encoding == EJTextEncoding_UTF16LE || encoding == EJTextEncoding_UTF16BE) {
            std::string bytes = platform::WideToUtf16Bytes(text, encoding == EJTextEncoding_UTF16BE);
            AppendBytes(buffer, bytes.data(), bytes.size());
            return;
        }
        CJBufMalloc encoded;
        CJStringHelper::StringToMultiByte(text, encoded, encoding == EJTextEncoding_Ansi ? CP_THREAD_ACP : CP_UTF8);
        AppendBytes(buffer, encoded.GetData(), static_cast<std::size_t>(encoded.GetSize()));
    }
    JCATCH(L"CJFileUtilities::StringToFileContent")
}

// Creates the folders, opens the file, settles the encoding, then converts and writes. The inner
// try adds the file name and a piece of the text to whatever fails on the way.
void CJFileUtilities::WriteTextFile(std::wstring_view path, std::wstring_view text, bool bAppend, LONG encoding) {
    JTRY {
        try {
            // Checked before the file is touched: a bad encoding must not empty the file.
            bool valid = encoding >= EJTextEncoding_Ansi && encoding <= EJTextEncoding_UTF8;
            // Detecting is allowed only when appending, since a replaced file has no content left
            // to detect from.
            if (!valid && !(bAppend && encoding == EJTextEncoding_Detect))
                JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJFileUtilities::WriteTextFile");
            // Must come before the open, which creates a file but not its folders.
            BuildDirectory(GetPathFromFilename(path));

            std::wstring longForm = GetUnicodePath(path);
            // Appending also needs read access, to look at the mark. Other openers may read but
            // not write meanwhile, so the end found below stays the end. Detection requires an
            // existing file, other appends create a missing one, and CREATE_ALWAYS empties the
            // file.
            HANDLE h = bAppend ? CreateFileW(longForm.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                             encoding == EJTextEncoding_Detect ? OPEN_EXISTING : OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr)
                               : CreateFileW(longForm.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                // Saved at once, before another call can change it.
                DWORD error = GetLastError();
                // Detecting needs an existing file; a missing one is the caller's error.
                if (encoding == EJTextEncoding_Detect && error == ERROR_FILE_NOT_FOUND)
                    JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJFileUtilities::WriteTextFile");
                JTHROW_WIN32(error, L"CJFileUtilities::WriteTextFile");
            }
            HandleCloser closer(h);

            if (bAppend) {
                LARGE_INTEGER size{};
                if (!GetFileSizeEx(h, &size)) JTHROW_WIN32(GetLastError(), L"CJFileUtilities::WriteTextFile");
                if (size.QuadPart == 0) {
                    // An empty file is treated as new, so that it gets a mark: with encoding 4 it
                    // starts with EF BB BF.
                    bAppend = false;
                } else if (encoding == EJTextEncoding_Detect && size.QuadPart >= 3) {
                    // Three bytes cover the longest of the marks. A file without one is continued
                    // as ANSI, whatever its content looks like.
                    BYTE head[3] = {};
                    DWORD read = 0;
                    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                        !ReadFile(h, head, 3, &read, nullptr) || read != 3)
                        JTHROW_WIN32(GetLastError(), L"CJFileUtilities::WriteTextFile");
                    if (head[0] == 0xFF && head[1] == 0xFE)
                        encoding = EJTextEncoding_UTF16LE;
                    else if (head[0] == 0xFE && head[1] == 0xFF)
                        encoding = EJTextEncoding_UTF16BE;
                    else if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
                        encoding = EJTextEncoding_UTF8;
                    else
                        encoding = EJTextEncoding_Ansi;
                }
            }
            LARGE_INTEGER zero{};
            // Reading the mark left the position at 3, where a write would overwrite old text. In
            // a new file the end is simply 0.
            if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) JTHROW_WIN32(GetLastError(), L"CJFileUtilities::WriteTextFile");

            CJBufMalloc content;
            // The mark is requested only at the start of a file; in the middle it would be read as
            // a character.
            StringToFileContent(text, content, encoding, !bAppend);
            const BYTE* data = content.GetData();
            ULONGLONG remaining = static_cast<ULONGLONG>(content.GetSize());
            while (remaining > 0) {
                // One write takes a 32-bit count, so large content goes in pieces of at most 1
                // GiB: 2.5 GiB is written as 1, 1 and 0.5.
                DWORD chunk = remaining > 0x40000000ull ? 0x40000000u : static_cast<DWORD>(remaining);
                DWORD written = 0;
                if (!WriteFile(h, data, chunk, &written, nullptr)) JTHROW_WIN32(GetLastError(), L"CJFileUtilities::WriteTextFile");
                // A short write can succeed without setting a last error, so the code is named
                // here.
                if (written != chunk) JTHROW_WIN32(ERROR_WRITE_FAULT, L"CJFileUtilities::WriteTextFile");
                data += written;
                remaining -= written;
            }
        } catch (CJException& e) {
            // A bounded prefix: a failure report must not carry a whole log or document.
            e.AddInfo(L"Filename", path);
            e.AddInfo(L"Content", text.substr(0, kContentContextLimit));
            // The full length in characters, to show how much the prefix leaves out; it is capped
            // because the field is a LONG.
            e.AddInfo(L"ContentLength", static_cast<LONG>(text.size() > LONG_MAX ? LONG_MAX : text.size()));
            throw;
        }
    }
    JCATCH(L"CJFileUtilities::WriteTextFile")
}
