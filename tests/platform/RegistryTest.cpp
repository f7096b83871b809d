/*
 * Checks the registry API within one process against the Win32 rules for names, paths, value
 * types, enumeration, deletion, handles, access rights and concurrent threads. A typical test
 * creates keys under a predefined root, writes values, and reads them back under another spelling,
 * handle or root. The fixture's helpers wrap the raw calls and hand back vectors or statuses,
 * while a small owner class closes handles at the end of a scope. The tests count on starting
 * without keys left by others, since several compare complete lists of subkeys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFolder.h"
#include "platform/Registry.h"

namespace {

// Copies exactly size bytes, so the result can be compared with what the API returns; a size of 0
// gives an empty vector.
std::vector<BYTE> Bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

// Only characters counted by the view are copied. Text with embedded or final zeros must therefore
// come as a string built with an explicit length, because a plain literal would end at its first
// zero.
std::vector<BYTE> WideBytes(std::wstring_view text) {
    return Bytes(text.data(), text.size() * sizeof(wchar_t));
}

// Closes a key at the end of a scope.
class Key {
public:
    Key() = default;
    explicit Key(HKEY key) : m_key(key) {}
    ~Key() {
        // The handle stays null when nothing was opened or the open failed, and then there is
        // nothing to close.
        if (m_key) RegCloseKey(m_key);
    }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY Get() const { return m_key; }
    // Lets an API call store its handle here. Use it on an empty object: a handle already held
    // would be overwritten without being closed.
    PHKEY Out() { return &m_key; }

private:
    HKEY m_key = nullptr;
};

class RegistryTest : public testsupport::PlatformTest {
protected:
    // Records a failure but still returns, with a null handle in that case. The caller owns the
    // result and usually wraps it in a Key. The root may also be an ordinary open key, which makes
    // the path relative to it.
    HKEY Create(HKEY root, const wchar_t* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, disposition),
                  ERROR_SUCCESS)
            << "creating " << testing::PrintToString(std::wstring(path));
        return key;
    }

    // Hands the status back unchecked because many tests expect a failure. The default access only
    // reads, so a test that writes through the handle must ask for more.
    LSTATUS Open(HKEY root, const wchar_t* path, HKEY* key, REGSAM access = KEY_READ) {
        return RegOpenKeyExW(root, path, 0, access, key);
    }

    // The ASSERT leaves only this helper when it fails; the calling test is marked as failed but
    // goes on.
    void SetValue(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

    void SetDword(HKEY key, const wchar_t* name, DWORD value) {
        SetValue(key, name, REG_DWORD, Bytes(&value, sizeof value));
    }

    // The value's type and data read with a size query first, or the failure.
    LSTATUS Read(HKEY key, const wchar_t* name, DWORD& type, std::vector<BYTE>& data) {
        DWORD size = 0;
        // ERROR_SUCCESS is 0, so any other status returns here and leaves the caller's data
        // untouched.
        if (LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size))
            return status;
        // The filler is not zero, so bytes that the second call failed to write do not pass for
        // terminators.
        data.assign(size, 0xCC);
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        // The length reported by the second call wins, so a disagreement with the size query shows
        // up when the data is compared.
        data.resize(size);
        return status;
    }

    // Lists subkeys in the order of the API's indexes. An unexpected status fails the test and
    // also ends the loop, which would otherwise repeat without end.
    std::vector<std::wstring> SubKeys(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = 256;
            LSTATUS status =
                RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(status, ERROR_SUCCESS);
            if (status != ERROR_SUCCESS) break;
            // The returned length leaves out the terminator: "A" gives 1.
            EXPECT_EQ(length, std::wcslen(name));
            names.emplace_back(name);
        }
        return names;
    }

    std::vector<std::wstring> ValueNames(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            // Holds the longest allowed value name, 16383 characters, and its terminator.
            wchar_t name[16384];
            DWORD length = 16384;
            LSTATUS status =
                RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(status, ERROR_SUCCESS);
            if (status != ERROR_SUCCESS) break;
            names.emplace_back(name);
        }
        return names;
    }
};

TEST_F(RegistryTest, NamesMatchWhateverTheCaseAndEnumerateAsFirstWritten) {
    // The last letter is an accented capital, reopened below in its small form, so the matching
    // has to fold more than ASCII.
    Key written(Create(HKEY_CURRENT_USER, L"Software\\MixedCase\\SubKey\u00C9"));
    SetDword(written.Get(), L"ValueName", 7);
    // Writing again under another case keeps the first spelling of both names.
    Key again(Create(HKEY_CURRENT_USER, L"SOFTWARE\\mixedcase\\subkey\u00E9"));
    SetDword(again.Get(), L"VALUENAME", 8);

    Key opened;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"software\\MIXEDCASE\\SUBKEY\u00E9", opened.Out()),
              ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Read(opened.Get(), L"valuename", type, data), ERROR_SUCCESS);
    DWORD value = 0;
    // The data is a plain byte vector, so the number is copied out instead of being read through a
    // cast pointer.
    std::memcpy(&value, data.data(), sizeof value);
    EXPECT_EQ(value, 8u);
    // One name in the list shows that the second write replaced the value 7 with 8 and added no
    // second value.
    EXPECT_EQ(ValueNames(opened.Get()), std::vector<std::wstring>{L"ValueName"});

    Key parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\mixedCASE", parent.Out()), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(parent.Get()), std::vector<std::wstring>{L"SubKey\u00C9"});
}

TEST_F(RegistryTest, ClassesRootIsTheViewOfLocalMachineSoftwareClasses) {
    // The two cases write on opposite sides of the view, so that keys must appear in both
    // directions.
    struct Case {
        HKEY writeRoot;
        const wchar_t* writePath;
        HKEY readRoot;
        const wchar_t* readPath;
    } cases[] = {
        {HKEY_CLASSES_ROOT, L"CLSID\\{one}", HKEY_LOCAL_MACHINE,
         L"Software\\Classes\\CLSID\\{one}"},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\CLASSES\\Two.Prog", HKEY_CLASSES_ROOT, L"two.prog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.writePath)));
        {
            Key key(Create(c.writeRoot, c.writePath));
            // Written under a null name and read below under an empty one: both mean the default
            // value.
            SetDword(key.Get(), nullptr, 42);
        }
        Key view;
        ASSERT_EQ(Open(c.readRoot, c.readPath, view.Out()), ERROR_SUCCESS);
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(Read(view.Get(), L"", type, data), ERROR_SUCCESS);
        EXPECT_EQ(type, DWORD(REG_DWORD));

        // Deleting through the reading side must also make the key vanish on the writing side.
        ASSERT_EQ(RegDeleteTreeW(c.readRoot, c.readPath), ERROR_SUCCESS);
        Key gone;
        EXPECT_EQ(Open(c.writeRoot, c.writePath, gone.Out()), ERROR_FILE_NOT_FOUND);
    }
    Key root;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes", root.Out()), ERROR_SUCCESS);
    // The temporary closes its handle at the end of the statement; only the key itself is wanted.
    Key(Create(HKEY_CLASSES_ROOT, L"Three"));
    EXPECT_EQ(SubKeys(root.Get()), SubKeys(HKEY_CLASSES_ROOT));
    // CLSID is left from the first case, which deleted just {one} below it. Two.Prog was deleted
    // itself, so it is not listed.
    EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT), (std::vector<std::wstring>{L"CLSID", L"Three"}));
}

TEST_F(RegistryTest, ClassesRootIsRemadeWhenWrittenAfterItsKeyWasDeleted) {
    // Classes lies under Software, so this takes away the key that HKEY_CLASSES_ROOT shows.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software"), ERROR_SUCCESS);
    Key missing;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, L"CLSID", missing.Out()), ERROR_FILE_NOT_FOUND);
    // Listing the root still succeeds, since SubKeys would fail the test on an error; it is merely
    // empty.
    EXPECT_TRUE(SubKeys(HKEY_CLASSES_ROOT).empty());
    // Creating a key through the view has to bring back Software and Classes as well.
    Key(Create(HKEY_CLASSES_ROOT, L"CLSID"));
    Key classes;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID", classes.Out()), ERROR_SUCCESS);
}

TEST_F(RegistryTest, SizeQueryThenReadAndTooSmallBufferGivesMoreDataWithTheSize) {
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Sizes"));
    std::wstring text = L"hello";
    SetValue(key.Get(), L"s", REG_SZ, WideBytes(std::wstring_view(text.c_str(), text.size() + 1)));
    // Sizes are in bytes with the terminator: (5 + 1) * 4 = 24 where wchar_t takes 4 bytes.
    const DWORD needed = DWORD((text.size() + 1) * sizeof(wchar_t));

    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key.Get(), L"s", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, needed);

    // The filler makes a missing terminator visible when the buffer is later read as a string.
    std::vector<wchar_t> buffer(16, L'#');
    // One byte short is enough to be refused, and the call then reports the full size, so a caller
    // can enlarge its buffer and try again.
    size = needed - 1;
    EXPECT_EQ(RegQueryValueExW(key.Get(), L"s", nullptr, &type,
                               reinterpret_cast<BYTE*>(buffer.data()), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);

    // size is in and out: it goes in as the room in the buffer and comes back as the bytes used,
    // so it has to be set again before each read.
    size = DWORD(buffer.size() * sizeof(wchar_t));
    ASSERT_EQ(RegQueryValueExW(key.Get(), L"s", nullptr, &type,
                               reinterpret_cast<BYTE*>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::wstring(buffer.data()), text);

    EXPECT_EQ(RegQueryValueExW(key.Get(), L"absent", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    // A buffer without a size is refused, as the call could not know how much room there is.
    EXPECT_EQ(RegQueryValueExW(key.Get(), L"s", nullptr, &type,
                               reinterpret_cast<BYTE*>(buffer.data()), nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, StringStoredWithoutTerminatorReadsBackTerminated) {
    // The explicit lengths show which zeros were added. "abc" grows from 3 to 4 characters. The
    // list a, b needs a terminator for its last string and one for the list, so 3 characters
    // become 5, while 4 that already end in one zero gain a single one. An empty string becomes a
    // lone terminator.
    struct Case {
        DWORD type;
        std::wstring written;
        std::wstring read;
    } cases[] = {
        {REG_SZ, L"abc", std::wstring(L"abc\0", 4)},
        {REG_EXPAND_SZ, L"%PATH%", std::wstring(L"%PATH%\0", 7)},
        {REG_MULTI_SZ, std::wstring(L"a\0b", 3), std::wstring(L"a\0b\0\0", 5)},
        {REG_MULTI_SZ, std::wstring(L"a\0b\0", 4), std::wstring(L"a\0b\0\0", 5)},
        {REG_SZ, L"", std::wstring(L"\0", 1)},
    };
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Unterminated"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The same value is overwritten in each turn, so its type has to change along with its
        // data.
        SetValue(key.Get(), L"v", c.type, WideBytes(c.written));
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(Read(key.Get(), L"v", type, data), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, WideBytes(c.read));
    }
}

TEST_F(RegistryTest, EveryValueTypeRoundTripsThroughQueryAndEnumeration) {
    DWORD dword = 0xDEADBEEF;
    ULONGLONG qword = 0x0123456789ABCDEFull;
    const BYTE binary[] = {0x00, 0xFF, 0x10, 0x00};
    // Five bytes are no whole number of wchar_t; such a string must come back as it is, with
    // nothing added.
    const BYTE odd[] = {'a', 0, 0, 0, 'b'};
    // A surrogate without its partner is not valid text, so a store that converts strings must
    // still keep this one unchanged.
    const wchar_t surrogate[] = {L'x', wchar_t(0xD800), L'\0'};
    // The strings are stored with their terminators here, so what is read must equal what was
    // written. The cases also cover zero bytes of data, a type number without a name and zeros
    // inside a string.
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {L"sz", REG_SZ, WideBytes(std::wstring(L"text \u00E9\U0001F600\0", 8))},
        {L"expand", REG_EXPAND_SZ, WideBytes(std::wstring(L"%TEMP%\\x\0", 9))},
        {L"multi", REG_MULTI_SZ, WideBytes(std::wstring(L"one\0two\0\0", 9))},
        {L"multi with empty", REG_MULTI_SZ, WideBytes(std::wstring(L"a\0\0\0", 4))},
        {L"embedded", REG_SZ, WideBytes(std::wstring(L"a\0b\0", 4))},
        {L"dword", REG_DWORD, Bytes(&dword, sizeof dword)},
        {L"qword", REG_QWORD, Bytes(&qword, sizeof qword)},
        {L"binary", REG_BINARY, Bytes(binary, sizeof binary)},
        {L"empty binary", REG_BINARY, {}},
        {L"none", REG_NONE, Bytes(binary, 3)},
        {L"other type", 0x1234, Bytes(binary, sizeof binary)},
        {L"odd size string", REG_SZ, Bytes(odd, sizeof odd)},
        {L"lone surrogate", REG_SZ, Bytes(surrogate, sizeof surrogate)},
    };
    {
        // The writing handle is closed before the key is opened again, so the reads go through a
        // new handle.
        Key key(Create(HKEY_LOCAL_MACHINE, L"Software\\Types"));
        for (const auto& c : cases) SetValue(key.Get(), c.name, c.type, c.data);
    }
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Types", key.Out()), ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(Read(key.Get(), c.name, type, data), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    // Enumeration hands out the same type and bytes.
    std::size_t seen = 0;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        DWORD length = 64, type = 0, size = 64;
        // The largest data above is 9 characters, 36 bytes where wchar_t takes 4, so it fits.
        BYTE data[64];
        LSTATUS status = RegEnumValueW(key.Get(), i, name, &length, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        // Enumeration follows sorted names, not the order of the table, so each entry is looked up
        // by name.
        for (const auto& c : cases) {
            if (std::wstring(c.name) != name) continue;
            ++seen;
            EXPECT_EQ(type, c.type) << c.name;
            EXPECT_EQ(Bytes(data, size), c.data) << c.name;
        }
    }
    // Without this count a value that enumeration leaves out would go unnoticed, since the checks
    // run only for names that were found.
    EXPECT_EQ(seen, std::size(cases));
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyOrNullName) {
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Default"));
    SetDword(key.Get(), nullptr, 1);
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(Read(key.Get(), L"", type, data), ERROR_SUCCESS);
    SetDword(key.Get(), L"", 2);
    ASSERT_EQ(Read(key.Get(), nullptr, type, data), ERROR_SUCCESS);
    // The lowest byte comes first on a little-endian machine, so one byte is enough to tell 2 from
    // the earlier 1.
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(ValueNames(key.Get()), std::vector<std::wstring>{L""});
    EXPECT_EQ(RegDeleteValueW(key.Get(), nullptr), ERROR_SUCCESS);
    // The first deletion used the null name, so finding nothing here shows again that both names
    // mean one value.
    EXPECT_EQ(RegDeleteValueW(key.Get(), L""), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CreateMakesEveryMissingLevelAndTellsWhetherTheKeyIsNew) {
    DWORD disposition = 0;
    // The final backslash is accepted and adds no level.
    Key(Create(HKEY_CURRENT_USER, L"Software\\A\\B\\C\\", &disposition));
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    Key(Create(HKEY_CURRENT_USER, L"software\\a\\b\\c", &disposition));
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    // The disposition speaks of the last level only: A and B exist already, but D is new.
    Key(Create(HKEY_CURRENT_USER, L"Software\\A\\B\\D", &disposition));
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    Key b;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\A\\B", b.Out()), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(b.Get()), (std::vector<std::wstring>{L"C", L"D"}));
}

TEST_F(RegistryTest, PathsAndNamesFollowTheWin32Rules) {
    // A single key name may have 255 characters; the limit applies to each level, not to the whole
    // path.
    std::wstring longest(255, L'n'), tooLong(256, L'n');
    // One status is expected from both creating and opening. A backslash at the start or a doubled
    // one spoils the path, one at the end does not, and a forward slash is an ordinary character
    // in a name.
    struct Case {
        std::wstring path;
        LSTATUS expected;
    } cases[] = {
        {L"\\Software", ERROR_BAD_PATHNAME},
        {L"Software\\\\Doubled", ERROR_BAD_PATHNAME},
        {L"Software\\Trailing\\", ERROR_SUCCESS},
        {L"Software\\" + longest, ERROR_SUCCESS},
        {L"Software\\" + tooLong, ERROR_INVALID_PARAMETER},
        {L"Software\\with/slash", ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        Key created;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, created.Out(), nullptr),
                  c.expected);
        Key opened;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, c.path.c_str(), opened.Out()), c.expected);
        // A failed open must leave the handle null, and a successful one must set it.
        EXPECT_EQ(opened.Get() == nullptr, c.expected != ERROR_SUCCESS);
    }
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Names"));
    std::wstring longValue(16383, L'v'), tooLongValue(16384, L'v');
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key.Get(), longValue.c_str(), 0, REG_DWORD,
                             reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key.Get(), tooLongValue.c_str(), 0, REG_DWORD,
                             reinterpret_cast<BYTE*>(&one), 4),
              ERROR_INVALID_PARAMETER);
    DWORD values = 0, maxName = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &values, &maxName, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // A count of 1 shows that the refused name left nothing behind. The maximum below counts
    // characters without the terminator.
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(maxName, 16383u);
}

TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubkeys) {
    Key(Create(HKEY_CURRENT_USER, L"Software\\Parent\\Child"));
    // The refusal must also leave the tree intact, which the open below confirms. Deleting from
    // the bottom up then works.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Parent"), ERROR_ACCESS_DENIED);
    Key still;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Parent\\Child", still.Out()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Parent\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Parent"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Parent"), ERROR_FILE_NOT_FOUND);
    // An empty path means the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyWithEverythingUnderIt) {
    {
        Key deep(Create(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B\\C"));
        SetDword(deep.Get(), L"x", 1);
        Key side(Create(HKEY_CURRENT_USER, L"Software\\Tree\\D"));
        SetDword(side.Get(), L"y", 2);
    }
    Key tree;
    // Full access is needed because this handle is used to write a value and to empty the key.
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Tree", tree.Out(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    SetDword(tree.Get(), L"own", 3);

    // Without a subkey the key is emptied and kept.
    ASSERT_EQ(RegDeleteTreeW(tree.Get(), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(tree.Get()).empty());
    EXPECT_TRUE(ValueNames(tree.Get()).empty());
    // Fills the key again, so that the deletion by path has two levels to remove.
    Key(Create(HKEY_CURRENT_USER, L"Software\\Tree\\E\\F"));

    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"software\\tree"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Tree\\E", gone.Out()), ERROR_FILE_NOT_FOUND);
    // The tree handle is still open here, yet the path is already free.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tree"), ERROR_FILE_NOT_FOUND);
    Key software;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software", software.Out()), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(software.Get()).empty());
}

TEST_F(RegistryTest, EnumerationIsSortedByFoldedNameAndEndsWithNoMoreItems) {
    // The same names serve as subkeys and as values, written out of order, so one expected list
    // covers both enumerations.
    const wchar_t* written[] = {L"b", L"\u00E9t\u00E9", L"A", L"c", L"B2", L"_x", L"Z", L"a1"};
    // The place of "_x" shows the folding: the underscore sorts before the small letters but after
    // the capitals, so names compare in lower case. The accented name lies beyond ASCII and comes
    // last.
    const std::vector<std::wstring> sorted = {L"_x", L"A", L"a1", L"b",
                                              L"B2", L"c", L"Z",  L"\u00E9t\u00E9"};
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Order"));
    for (const wchar_t* name : written) {
        Key(Create(key.Get(), name));
        SetDword(key.Get(), name, 0);
    }
    EXPECT_EQ(SubKeys(key.Get()), sorted);
    EXPECT_EQ(ValueNames(key.Get()), sorted);

    wchar_t name[8];
    DWORD length = 8;
    // Indexes start at 0, so with 8 names this is the first one past the end.
    const auto end = DWORD(sorted.size());
    EXPECT_EQ(RegEnumKeyExW(key.Get(), end, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueW(key.Get(), end, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // "\u00E9t\u00E9" needs 4 characters with its terminator.
    length = 3;
    EXPECT_EQ(RegEnumKeyExW(key.Get(), end - 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The call may have changed the length, so it is set again before each try.
    length = 3;
    EXPECT_EQ(RegEnumValueW(key.Get(), end - 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    length = 4;
    EXPECT_EQ(RegEnumKeyExW(key.Get(), end - 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Four characters of room were needed, but the reported length leaves out the terminator.
    EXPECT_EQ(length, 3u);

    DWORD big = 0;
    BYTE small[2];
    DWORD size = sizeof small;
    length = 8;
    SetValue(key.Get(), L"_x", REG_DWORD, Bytes(&big, sizeof big));
    // Index 0 is "_x", the first in sorted order. The name fits, so the 2-byte buffer for 4 bytes
    // of data is what fails, and size reports the need.
    EXPECT_EQ(RegEnumValueW(key.Get(), 0, name, &length, nullptr, nullptr, small, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndMeasures) {
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Info"));
    Key(Create(key.Get(), L"short"));
    Key(Create(key.Get(), L"much longer"));
    SetValue(key.Get(), L"name", REG_SZ, WideBytes(std::wstring(L"12345\0", 6)));
    SetDword(key.Get(), L"longest name", 1);
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &values, &maxValueName, &maxValue, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    // "much longer" has 11 characters and "longest name" 12; name lengths count characters without
    // the terminator, while the data size is in bytes with it.
    EXPECT_EQ(maxSubKey, 11u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 12u);
    EXPECT_EQ(maxValue, 6 * sizeof(wchar_t));
    // A FILETIME counts 100-nanosecond steps from 1601, so the high half of a present-day time is
    // not zero.
    EXPECT_NE(written.dwHighDateTime, 0u);

    ASSERT_EQ(RegQueryInfoKeyW(HKEY_USERS, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Both counts are unsigned, so a sum of 0 means that each is 0.
    EXPECT_EQ(subKeys + values, 0u);
}

TEST_F(RegistryTest, KeyDeletedWhileOpenFailsWithKeyDeleted) {
    // This handle stays open while its key is deleted. It belongs to that one key and not to the
    // path, so the calls below must fail although the path exists again.
    Key key(Create(HKEY_CURRENT_USER, L"Software\\Doomed"));
    SetDword(key.Get(), L"v", 1);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Doomed"), ERROR_SUCCESS);
    // A key of the same name made again is another key.
    Key(Create(HKEY_CURRENT_USER, L"Software\\Doomed"));

    DWORD type = 0, size = 0, one = 1;
    wchar_t name[16];
    DWORD length = 16;
    Key child;
    EXPECT_EQ(RegQueryValueExW(key.Get(), L"v", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(key.Get(), L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(key.Get(), L"child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              child.Out(), nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(key.Get(), L"v"), ERROR_KEY_DELETED);
    Key fresh;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Doomed", fresh.Out()), ERROR_SUCCESS);
    // The new key starts without the old value, so the name is missing here instead of the key
    // being deleted.
    EXPECT_EQ(RegQueryValueExW(fresh.Get(), L"v", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesOfRootsAndKeys) {
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x7FFFFFF0));
    DWORD size = 0;
    // A handle that was not handed out is reported as an error by closing, reading and deleting
    // alike.
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(bogus, L"v", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteTreeW(bogus, nullptr), ERROR_INVALID_HANDLE);

    // A predefined key opened with no path is itself; a key so opened is a new handle.
    HKEY same = nullptr;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, nullptr, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, HKEY_CURRENT_USER);
    // Plain handles are used here, since a Key would close them once more at the end.
    HKEY first = Create(HKEY_CURRENT_USER, L"Software\\Handles");
    HKEY second = nullptr;
    ASSERT_EQ(Open(first, L"", &second, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_NE(second, first);
    EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    // Two handles of one key live separately: closing the first leaves the second usable.
    SetDword(second, L"still", 1);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(second, L"v", 0, REG_NONE, nullptr, 0), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, UsersAndCurrentConfigAreEmptyAndReadOnly) {
    for (HKEY root : {HKEY_USERS, HKEY_CURRENT_CONFIG}) {
        Key key;
        // Reading finds no such key, while creating it is refused outright. Both calls leave the
        // handle null, so the object can be used twice.
        EXPECT_EQ(Open(root, L"Anything", key.Out()), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCreateKeyExW(root, L"Anything", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.Out(), nullptr),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegSetValueExW(root, L"v", 0, REG_NONE, nullptr, 0), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(SubKeys(root).empty());
        EXPECT_TRUE(ValueNames(root).empty());
    }
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
    Key(Create(HKEY_CURRENT_USER, L"Software\\Rights"));
    Key reader, writer;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Rights", reader.Out(), KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Rights", writer.Out(), KEY_WRITE), ERROR_SUCCESS);
    DWORD one = 1, size = 0;
    // The rights belong to the handle: the reader is refused where the writer succeeds on the same
    // key.
    EXPECT_EQ(RegSetValueExW(reader.Get(), L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegSetValueExW(writer.Get(), L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    // KEY_WRITE does not include reading, and even a size query counts as reading.
    EXPECT_EQ(RegQueryValueExW(writer.Get(), L"v", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(reader.Get(), L"v", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    Key child;
    // The right to create comes from the parent's handle; the full access asked for the child does
    // not help.
    EXPECT_EQ(RegCreateKeyExW(reader.Get(), L"child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              child.Out(), nullptr),
              ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, LivesInThePlatformFolderThatIsCurrentAtEachCall) {
    Key(Create(HKEY_CURRENT_USER, L"Software\\Here"));
    struct stat st {};
    EXPECT_EQ(::stat((PlatformDir() + "/registry.db").c_str(), &st), 0);
    {
        // Another folder is current until the end of this block. Keys written before are out of
        // sight in it, and the key written in it is gone again afterwards.
        testsupport::ScopedPlatformFolder other;
        Key key;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Here", key.Out()), ERROR_FILE_NOT_FOUND);
        Key(Create(HKEY_CURRENT_USER, L"Software\\There"));
    }
    Key here, there;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Here", here.Out()), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\There", there.Out()), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ManyThreadsWriteDistinctKeysAtOnceWithoutLosingAny) {
    constexpr int kThreads = 8, kKeysEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeysEach; ++i) {
                std::wstring path =
                    L"Software\\Threads\\t" + std::to_wstring(t) + L"k" + std::to_wstring(i);
                HKEY key = nullptr;
                if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    // Without a handle there is nothing to write or close.
                    continue;
                }
                // The number encodes thread and index: t = 3 and i = 17 give 3017, which the check
                // below splits again into t3k17. This needs fewer than 1000 keys per thread.
                DWORD value = DWORD(t * 1000 + i);
                if (RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) !=
                    ERROR_SUCCESS)
                    ++failures;
                RegCloseKey(key);
                DWORD subKeys = 0;
                // Mixes a read in between the writes of the other threads; only its status
                // matters, not the count.
                if (RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, &subKeys,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr) != ERROR_SUCCESS)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    Key parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Threads", parent.Out()), ERROR_SUCCESS);
    auto names = SubKeys(parent.Get());
    // 8 threads with 40 keys each make 320 names; a lost key lowers the number.
    ASSERT_EQ(names.size(), std::size_t(kThreads * kKeysEach));
    for (const auto& name : names) {
        Key key;
        ASSERT_EQ(Open(parent.Get(), name.c_str(), key.Out()), ERROR_SUCCESS);
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(Read(key.Get(), L"v", type, data), ERROR_SUCCESS);
        DWORD value = 0;
        std::memcpy(&value, data.data(), 4);
        // Rebuilding the name from the value shows that no key received the data of another.
        EXPECT_EQ(L"t" + std::to_wstring(value / 1000) + L"k" + std::to_wstring(value % 1000),
                  name);
    }
}

}  // namespace
