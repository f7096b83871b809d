/*
 * Checks path handling, file operations and text encoding in CJFileUtilities against fixed
 * expectations. Path and text cases are tables of input and expected output run through a loop,
 * and they touch no disk. File cases work in a scratch folder that the fixture names in both slash
 * and backslash form, so one file is reached either way. A refusal is tested by calling what must
 * throw, with FAIL() right after it to end the test if nothing is thrown, and then reading error
 * codes or named child nodes from the CJException.
 */
#include "common/JFileUtilities.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "PlatformFolder.h"
#include "common/JException.h"
#include "platform/Host.h"

namespace {

using FU = CJFileUtilities;

// One table row. The input is also streamed into the failure message, since the loops give no
// other hint of which row failed.
struct PathCase {
    const wchar_t* path;
    const wchar_t* expected;
};

TEST(CJFileUtilitiesPaths, SplittingAndExtensions) {
    // Either separator ends the folder part, and a path that ends in one has an empty file name.
    const PathCase names[] = {{L"C:\\dir\\", L""}, {L"file.txt", L"file.txt"}, {L"C:/a/b.txt", L"b.txt"}};
    for (const PathCase& c : names) EXPECT_EQ(FU::GetFilenameFromPath(c.path), c.expected) << c.path;
    // The separator stays with the folder, so folder and file name joined again give the original
    // path. A bare name yields an empty folder, not ".".
    const PathCase folders[] = {{L"C:\\dir\\file.txt", L"C:\\dir\\"}, {L"file.txt", L""}, {L"/home/u/x", L"/home/u/"}};
    for (const PathCase& c : folders) EXPECT_EQ(FU::GetPathFromFilename(c.path), c.expected) << c.path;
    // A dot counts only after the last separator and not as the first character of the name. So
    // "C:\my.dir\file" and ".profile" have no extension, and "archive.tar.gz" has just ".gz".
    const PathCase extensions[] = {
        {L"archive.tar.gz", L".gz"}, {L"C:\\my.dir\\file", L""}, {L".profile", L""}, {L"C:\\d\\.profile", L""},
        {L"a/b.c", L".c"}};
    for (const PathCase& c : extensions) EXPECT_EQ(FU::GetFileExtension(c.path), c.expected) << c.path;
    // What is cut off matches GetFileExtension: "archive.tar.gz" loses only ".gz", while
    // ".profile" has no extension to lose and stays whole.
    const PathCase bases[] = {
        {L"C:\\dir\\archive.tar.gz", L"archive.tar"}, {L".profile", L".profile"}, {L"trace", L"trace"}};
    for (const PathCase& c : bases) EXPECT_EQ(FU::GetFilenameWithoutExtension(c.path), c.expected) << c.path;
}

TEST(CJFileUtilitiesPaths, ConcatPathnameWithSeparatorsOnEitherSide) {
    // In these rows one side already brings the separator or is empty, and the result is the two
    // strings joined unchanged. A doubled backslash at the start of the second part is kept, not
    // collapsed.
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\dir", L"\\file", L"C:\\dir\\file"},   {L"C:\\dir\\", L"file", L"C:\\dir\\file"},
        {L"C:\\dir", L"\\\\file", L"C:\\dir\\\\file"}, {L"C:\\dir/", L"file", L"C:\\dir/file"},
        {L"", L"", L""},                               {L"x", L"", L"x"},
    };
    for (const Case& c : cases) EXPECT_EQ(FU::ConcatPathname(c.first, c.second), c.expected) << c.first << c.second;
    // An empty first part is accepted only with an empty second part here; with "file" it is an
    // invalid parameter.
    try {
        FU::ConcatPathname(L"", L"file");
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
        // The error entry carries the offending argument in a child node named after the function
        // and its parameter.
        XmlNode* failure = e.GetLastEntry(true);
        EXPECT_EQ(failure->FindChildren(L"CJFileUtilities::ConcatPathname()str2")[0]->value, L"file");
    }
}

TEST(CJFileUtilitiesPaths, RelativePathsAndTheLongPathForm) {
    // A drive letter with a colon or two leading backslashes make a path absolute. Forward slashes
    // do not, so "//server/share" and "/home/u" count as relative, while "C:file" counts as
    // absolute.
    for (const wchar_t* relative : {L"", L"dir\\file", L"\\dir", L"//server/share", L"/home/u"})
        EXPECT_TRUE(FU::IsRelativePath(relative)) << relative;
    for (const wchar_t* absolute : {L"C:", L"C:file", L"\\\\server\\share"})
        EXPECT_FALSE(FU::IsRelativePath(absolute)) << absolute;
    // Absolute paths gain the long-path prefix, and a share swaps its two leading backslashes for
    // "\\?\UNC\". Relative ones, "/home/u/x" among them, only have their slashes turned, and an
    // existing prefix is not added twice.
    const PathCase unicode[] = {
        {L"C:/dir/file", L"\\\\?\\C:\\dir\\file"},
        {L"\\\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
        {L"dir/file", L"dir\\file"},
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
        {L"/home/u/x", L"\\home\\u\\x"},
    };
    for (const PathCase& c : unicode) {
        EXPECT_EQ(FU::GetUnicodePath(c.path), c.expected) << c.path;
        // The way back is checked only for the prefix being gone; the original forward slashes are
        // not expected to return.
        std::wstring back = FU::GetUnicodePath(c.path);
        EXPECT_EQ(FU::RemoveUnicodePath(back).find(L"\\\\?\\"), std::wstring::npos);
    }
    // Removing the prefix from a share must put the two leading backslashes back, or
    // "UNC\server\share" would be left as a relative path.
    std::wstring unc = L"\\\\?\\UNC\\server\\share";
    EXPECT_EQ(FU::RemoveUnicodePath(unc), L"\\\\server\\share");
}

// Prepares and inspects files with standard streams, so that apart from SetPathSeparator the
// expected contents do not depend on the functions being tested.
class CJFileUtilitiesFiles : public testsupport::PlatformTest {
protected:
    std::wstring Dir() { return platform::FromUtf8(ScratchDir()); }
    // The same folder written in Windows form.
    std::wstring WinDir() { return FU::SetPathSeparator(Dir(), L'\\'); }
    // Replaces existing contents and creates no folders. Backslashes are turned first because the
    // stream opens the path as the host spells it, and binary mode keeps the bytes exact.
    void Touch(const std::wstring& path, const std::string& bytes = "x") {
        std::ofstream(platform::ToUtf8(FU::SetPathSeparator(path, L'/')), std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so a missing file looks the same as
    // an empty one.
    std::string Read(const std::wstring& path) {
        std::ifstream in(platform::ToUtf8(FU::SetPathSeparator(path, L'/')), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(CJFileUtilitiesFiles, ExistenceIsExactAndDirectoriesAreRecognised) {
    // The star is an ordinary character in this name, which lets the checks below tell a literal
    // match from a pattern match.
    Touch(Dir() + L"/a*b");
    Touch(Dir() + L"/plain");
    EXPECT_TRUE(FU::FileExists(WinDir() + L"\\plain"));
    EXPECT_TRUE(FU::FileExists(Dir() + L"/plain"));
    EXPECT_TRUE(FU::FileExists(Dir() + L"/a*b"));
    EXPECT_FALSE(FU::FileExists(Dir() + L"/p*"));  // a pattern matches nothing but itself
    // A folder is not a file, whether given with a trailing slash or as a drive root; IsDirectory
    // accepts both.
    EXPECT_FALSE(FU::FileExists(Dir() + L"/"));
    EXPECT_FALSE(FU::FileExists(L""));
    EXPECT_FALSE(FU::FileExists(L"C:\\"));
    EXPECT_TRUE(FU::IsDirectory(L"C:\\"));
    EXPECT_TRUE(FU::IsDirectory(WinDir() + L"\\"));
    EXPECT_FALSE(FU::IsDirectory(Dir() + L"/plain"));
    // Touch wrote its default single byte. A missing path and a folder both report 0, so a size of
    // 0 does not prove that an empty file exists.
    EXPECT_EQ(FU::GetFileSize(Dir() + L"/plain"), 1u);
    EXPECT_EQ(FU::GetFileSize(Dir() + L"/missing"), 0u);
    EXPECT_EQ(FU::GetFileSize(Dir()), 0u);
}

TEST_F(CJFileUtilitiesFiles, BuildDirectorySplitsAtBothSeparatorsFromTheRoot) {
    // None of a, b and c exists yet, so one call has to create the whole chain, across mixed
    // separators.
    FU::BuildDirectory(WinDir() + L"\\a\\b/c");
    EXPECT_TRUE(FU::IsDirectory(Dir() + L"/a/b/c"));
    FU::BuildDirectory(Dir() + L"/a/b/c");  // existing: nothing to do
    Touch(Dir() + L"/file");
    try {
        // The path exists but as a file, which must not pass for the "already there" case above.
        FU::BuildDirectory(Dir() + L"/file");
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_CREATE_DIRECTORY));
        EXPECT_EQ(e.GetLastEntry(true)->FindChildren(L"Directory").size(), 1u);
    }
    try {
        FU::BuildDirectory(L"");
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
    }
}

TEST_F(CJFileUtilitiesFiles, MoveReplacesAtomicallyOrRefusesAndDeleteForcesReadOnlyFiles) {
    std::wstring source = Dir() + L"/src", target = WinDir() + L"\\dst";
    Touch(source, "new");
    Touch(target, "old");
    // The read-only mark makes both moves stricter: the refusal must leave the target alone, and
    // the replacement must succeed in spite of the mark.
    FU::SetFileReadonly(target, true);
    try {
        // With true as third argument an existing target is an error, and the entry names both
        // files.
        FU::MoveFileW(source, target, true);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_MOVE_FILE));
        XmlNode* entry = e.GetLastEntry(true);
        EXPECT_EQ(entry->FindChildren(L"SrcFile").size(), 1u);
        EXPECT_EQ(entry->FindChildren(L"DstFile").size(), 1u);
    }
    EXPECT_EQ(Read(target), "old");
    FU::MoveFileW(source, target, false);
    EXPECT_EQ(Read(target), "new");
    EXPECT_FALSE(FU::FileExists(source));

    FU::SetFileReadonly(target, true);
    FU::DeleteFileW(target.c_str(), true);
    EXPECT_FALSE(FU::FileExists(target));
    try {
        FU::DeleteFileW(target.c_str(), true);  // missing: the C library's error from the attribute step
        FAIL();
    } catch (const CJException& e) {
        // This entry holds the plain C error number 2, not the HRESULT form checked for the
        // unforced delete below.
        EXPECT_EQ(CJException::GetErrorCode(e.GetLastEntry(true)), 2);
    }
    try {
        FU::DeleteFileW(target.c_str(), false);
        FAIL();
    } catch (const CJException& e) {
        // Both codes are found in one exception: the general delete error and the system's reason
        // for it.
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_DELETE_FILE));
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
    }
}

TEST_F(CJFileUtilitiesFiles, TempDirectoryAndLongPaths) {
    std::wstring temp = FU::GetTempDirectory();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), L'\\');
    EXPECT_EQ(temp.find(L"\\\\?\\"), std::wstring::npos);
    // For an existing folder the result is the same path with backslashes and no long-path prefix.
    EXPECT_EQ(FU::GetLongFilePath(Dir()), FU::SetPathSeparator(Dir(), L'\\'));
    try {
        FU::GetLongFilePath(Dir() + L"/missing");
        FAIL();
    } catch (const CJException& e) {
        XmlNode* entry = e.GetLastEntry(true);
        EXPECT_EQ(entry->FindChildren(L"File").size(), 1u);
        // The entry records the path as the caller gave it and also the form passed to the system.
        EXPECT_EQ(entry->FindChildren(L"FileSentToWin32").size(), 1u);
    }
    // Starts as true so that the false below can only come from the call. A path that cannot be
    // shortened is returned untouched, slashes included.
    bool shortened = true;
    EXPECT_EQ(FU::GetShortFilePath(L"C:/missing/x", shortened), L"C:/missing/x");
    EXPECT_FALSE(shortened);
}

// ---- Text files ----

std::string Bytes(CJBuf& buffer) {
    // Pointer and length are both passed because UTF-16 text contains zero bytes, which would end
    // a C string early.
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), static_cast<std::size_t>(buffer.GetSize()));
}

TEST(CJFileUtilitiesText, EncodingsByteForByteWithAndWithoutMark) {
    // Expected bytes with zeros need an explicit length. The mark is a separate literal because a
    // hex escape would otherwise swallow the "A" that follows. ANSI has no mark, so asking for one
    // adds nothing.
    struct Case {
        LONG encoding;
        bool bom;
        std::string expected;
    } cases[] = {
        {EJTextEncoding_UTF16LE, true, std::string("\xFF\xFE" "A\0B\0", 6)},
        {EJTextEncoding_UTF16BE, true, std::string("\xFE\xFF\0A\0B", 6)},
        {EJTextEncoding_UTF8, true, "\xEF\xBB\xBF" "AB"},
        {EJTextEncoding_Ansi, true, "AB"},
        {EJTextEncoding_UTF16LE, false, std::string("A\0B\0", 4)},
    };
    for (const Case& c : cases) {
        CJBufMalloc buffer;
        FU::StringToFileContent(L"AB", buffer, c.encoding, c.bom);
        EXPECT_EQ(Bytes(buffer), c.expected) << c.encoding;
    }
    CJBufMalloc existing;
    // The output is appended to what the buffer holds, and empty text still writes the mark: 01
    // becomes 01 FF FE.
    existing.Copy("\x01", 1);
    FU::StringToFileContent(L"", existing, EJTextEncoding_UTF16LE, true);
    EXPECT_EQ(Bytes(existing), "\x01\xFF\xFE");
    try {
        FU::StringToFileContent(L"AB", existing, 7, true);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
    }
    // The unknown encoding was refused before anything was added to the buffer.
    EXPECT_EQ(Bytes(existing), "\x01\xFF\xFE");

    // U+1F600 lies beyond 16 bits. Less 0x10000 it is 0xF600, which splits into 0xD83D and 0xDE00,
    // stored low byte first as 3D D8 00 DE.
    CJBufMalloc astral;
    FU::StringToFileContent(L"\U0001F600", astral, EJTextEncoding_UTF16LE, false);
    EXPECT_EQ(Bytes(astral), std::string("\x3D\xD8\x00\xDE", 4));
}

TEST(CJFileUtilitiesText, ContentIsDecodedByMarkThenDetectionThenDefault) {
    // A mark overrides the default encoding and is not part of the text. Without one, the 22 bytes
    // of "hello world" are recognised as UTF-16 although the default is ANSI. An unknown default
    // such as 9 gives an empty string, not an exception.
    struct Case {
        std::string bytes;
        LONG defaultEncoding;
        std::wstring expected;
    } cases[] = {
        {std::string("\xFF\xFE" "A\0", 4), EJTextEncoding_Ansi, L"A"},
        {std::string("\xFE\xFF\0A", 4), EJTextEncoding_Ansi, L"A"},
        {"\xEF\xBB\xBF" "A", EJTextEncoding_UTF16LE, L"A"},
        {"\xEF\xBB\xBF", EJTextEncoding_Ansi, L""},
        {"", EJTextEncoding_UTF8, L""},
        {"plain even", EJTextEncoding_Ansi, L"plain even"},  // ASCII of even length is no UTF-16
        {"odd", EJTextEncoding_UTF8, L"odd"},
        {"plain", 9, L""},
        {std::string("h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0", 22), EJTextEncoding_Ansi, L"hello world"},
        {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), EJTextEncoding_Ansi, L"\U0001F600"},
    };
    for (const Case& c : cases) {
        CJBufMalloc buffer;
        buffer.Copy(c.bytes.data(), static_cast<LONG>(c.bytes.size()));
        EXPECT_EQ(FU::FileContentToString(buffer, c.defaultEncoding), c.expected) << c.bytes;
        EXPECT_EQ(Bytes(buffer), c.bytes);  // never changed, big-endian text included
    }
}

TEST_F(CJFileUtilitiesFiles, WriteTextFileAppendsInTheFileOwnEncoding) {
    // Nothing has created the logs folder, so the first write has to.
    std::wstring log = WinDir() + L"\\logs\\sync.log";
    FU::WriteTextFile(log, L"a", true, EJTextEncoding_UTF16LE);
    FU::WriteTextFile(log, L"b", true, EJTextEncoding_UTF16LE);
    // Only the write that creates the file adds the mark: 2 bytes, then 2 for each letter.
    EXPECT_EQ(Read(log), std::string("\xFF\xFE" "a\0b\0", 6));
    // Detection finds the UTF-16 mark, so "c" takes two bytes and the file grows from 6 to 8. The
    // file without a mark below is extended by a single byte.
    FU::WriteTextFile(log, L"c", true, EJTextEncoding_Detect);
    EXPECT_EQ(Read(log), std::string("\xFF\xFE" "a\0b\0c\0", 8));

    std::wstring ansi = Dir() + L"/ansi.txt";
    Touch(ansi, "abc");
    FU::WriteTextFile(ansi, L"d", true, EJTextEncoding_Detect);
    EXPECT_EQ(Read(ansi), "abcd");
    // Without append the old contents go, and the new encoding and its mark apply.
    FU::WriteTextFile(ansi, L"new", false, EJTextEncoding_UTF8);
    EXPECT_EQ(Read(ansi), "\xEF\xBB\xBF" "new");
}

TEST_F(CJFileUtilitiesFiles, WriteTextFileRefusesBeforeTouchingTheFile) {
    std::wstring file = Dir() + L"/keep.txt";
    Touch(file, "keep");
    // Detect cannot serve a replacement, which keeps no old text to match, and 9 is no encoding
    // even when appending. Both must fail before the file is opened for writing, or "keep" would
    // be lost.
    for (bool append : {false, true}) {
        try {
            FU::WriteTextFile(file, L"x", append, append ? 9 : EJTextEncoding_Detect);
            FAIL();
        } catch (const CJException& e) {
            EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
        }
        EXPECT_EQ(Read(file), "keep");
    }
    std::wstring big(1000, L'z');
    try {
        // A name without a folder part is refused. The entry shows the true length beside the
        // shortened content, so the cut can be noticed.
        FU::WriteTextFile(L"bare-name.txt", big, false, EJTextEncoding_UTF8);
        FAIL();
    } catch (const CJException& e) {
        XmlNode* entry = e.GetLastEntry(true);
        ASSERT_EQ(entry->FindChildren(L"Filename").size(), 1u);
        ASSERT_EQ(entry->FindChildren(L"Content").size(), 1u);
        EXPECT_EQ(entry->FindChildren(L"Content")[0]->value.size(), 256u);  // bounded, never the payload
        EXPECT_EQ(entry->FindChildren(L"ContentLength")[0]->value, L"1000");
    }
    EXPECT_FALSE(FU::FileExists(L"bare-name.txt"));
}

}  // namespace
