/*
 * Pins down how message formatting, the local heap and debugger output answer to callers of the
 * Windows functions. SystemText fetches a system message through an allocated buffer, and
 * table-driven tests compare its text and last error; other tests call FormatMessageW directly to
 * cover caller buffers, inserts and argument lists. Tests that read the last error set it to 0
 * first, so a stale value cannot pass for one the call set. The debug output fixture installs a
 * hook that feeds a Collector and puts the earlier hook back at teardown.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Message.h"

namespace {

// The system's message text through an allocated buffer; empty with the error on failure.
std::wstring SystemText(DWORD code, DWORD flags = 0, DWORD language = 0) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function writes a pointer through its buffer
    // argument, so the address of this variable is passed, cast to LPWSTR. The size argument then
    // means the least to allocate, and 0 leaves it to the text.
    LPWSTR buffer = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER | flags,
                       nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // Nothing is called between the failure and this return, so the caller can still read the last
    // error that FormatMessageW left.
    if (n == 0) return L"";
    // n does not count the terminator. The copy has to be made before LocalFree takes the buffer
    // away.
    std::wstring text(buffer, n);
    // LocalFree gives nullptr on success and the handle itself on failure.
    EXPECT_EQ(LocalFree(buffer), nullptr);
    return text;
}

// Compares whole texts, closing line break included, so a text that differs in one blank or full
// stop fails.
TEST(FormatMessageW, GivesTheWindowsTextsOfWin32ErrorsAndHResults) {
    struct Case {
        // Failure HRESULTs are negative signed values, so the rows cast them to DWORD; the brace
        // initialiser would refuse the narrowing otherwise.
        DWORD code;
        const wchar_t* text;
    } cases[] = {
        {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
        {ERROR_SHARING_VIOLATION,
         L"The process cannot access the file because it is being used by another process.\r\n"},
        {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
        {ERROR_NO_MORE_ITEMS, L"No more data is available.\r\n"},
        {ERROR_MORE_DATA, L"More data is available.\r\n"},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
        {ERROR_TIMEOUT, L"This operation returned because the timeout period expired.\r\n"},
        {DWORD(E_FAIL), L"Unspecified error\r\n"},
        {DWORD(E_NOTIMPL), L"Not implemented\r\n"},
        {DWORD(E_NOINTERFACE), L"No such interface supported\r\n"},
        {DWORD(E_POINTER), L"Invalid pointer\r\n"},
        {DWORD(E_UNEXPECTED), L"Catastrophic failure\r\n"},
        {DWORD(REGDB_E_CLASSNOTREG), L"Class not registered\r\n"},
        {DWORD(CLASS_E_NOAGGREGATION),
         L"Class does not support aggregation (or class object is remote)\r\n"},
        {DWORD(CO_E_NOTINITIALIZED), L"CoInitialize has not been called.\r\n"},
        {DWORD(DISP_E_MEMBERNOTFOUND), L"Member not found.\r\n"},
        {DWORD(TYPE_E_LIBNOTREGISTERED), L"Library not registered.\r\n"},
        // HRESULTs of FACILITY_WIN32 speak with their Win32 text.
        {DWORD(E_ACCESSDENIED), L"Access is denied.\r\n"},
        {DWORD(E_INVALIDARG), L"The parameter is incorrect.\r\n"},
        {DWORD(E_OUTOFMEMORY),
         L"Not enough memory resources are available to complete this operation.\r\n"},
        {DWORD(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
         L"The system cannot find the file specified.\r\n"},
    };
    // A mismatch names its code in hex, the usual way to write HRESULTs. The wrapped
    // ERROR_FILE_NOT_FOUND shows as 80070002: the low 16 bits hold the Win32 code 2, which picks
    // the text.
    for (const Case& c : cases) EXPECT_EQ(SystemText(c.code), c.text) << std::hex << c.code;
}

// An unknown code must give 0 and ERROR_MR_MID_NOT_FOUND, not a made-up text. 9999 is tried bare
// and wrapped as 0x8007270F, so taking the Win32 code out of an HRESULT must not hide that it has
// no text.
TEST(FormatMessageW, FailsForCodesWithoutAText) {
    // A braced list in a range-based for needs elements of one type, hence the u suffixes and the
    // casts.
    for (DWORD code : {0x80041234u, 0x80045D53u, 9999u, DWORD(HRESULT_FROM_WIN32(9999)), DWORD(CONNECT_E_NOCONNECTION)}) {
        wchar_t buffer[64] = {};
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                 64, nullptr),
                  0u)
            << std::hex << code;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
    }
}

// Checks the form of each text rather than its wording. The list is written by hand, so a newly
// declared code is covered only once it is added here.
TEST(FormatMessageW, HasATextForEveryCodeThePlatformDeclares) {
    const DWORD codes[] = {
        DWORD(E_UNEXPECTED),
        DWORD(E_NOTIMPL),
        DWORD(E_NOINTERFACE),
        DWORD(E_POINTER),
        DWORD(E_ABORT),
        DWORD(E_FAIL),
        DWORD(E_ACCESSDENIED),
        DWORD(E_HANDLE),
        DWORD(E_OUTOFMEMORY),
        DWORD(E_INVALIDARG),
        DWORD(CLASS_E_NOAGGREGATION),
        DWORD(CLASS_E_CLASSNOTAVAILABLE),
        DWORD(REGDB_E_READREGDB),
        DWORD(REGDB_E_WRITEREGDB),
        DWORD(REGDB_E_KEYMISSING),
        DWORD(REGDB_E_INVALIDVALUE),
        DWORD(REGDB_E_CLASSNOTREG),
        DWORD(REGDB_E_IIDNOTREG),
        DWORD(CO_E_NOTINITIALIZED),
        DWORD(CO_E_ALREADYINITIALIZED),
        DWORD(CO_E_CLASSSTRING),
        DWORD(CO_E_IIDSTRING),
        DWORD(CO_E_APPNOTFOUND),
        DWORD(CO_E_DLLNOTFOUND),
        DWORD(CO_E_ERRORINDLL),
        DWORD(CO_E_OBJNOTREG),
        DWORD(RPC_E_CHANGED_MODE),
        DWORD(DISP_E_UNKNOWNINTERFACE),
        DWORD(DISP_E_MEMBERNOTFOUND),
        DWORD(DISP_E_PARAMNOTFOUND),
        DWORD(DISP_E_TYPEMISMATCH),
        DWORD(DISP_E_UNKNOWNNAME),
        DWORD(DISP_E_NONAMEDARGS),
        DWORD(DISP_E_BADVARTYPE),
        DWORD(DISP_E_EXCEPTION),
        DWORD(DISP_E_OVERFLOW),
        DWORD(DISP_E_BADINDEX),
        DWORD(DISP_E_UNKNOWNLCID),
        DWORD(DISP_E_ARRAYISLOCKED),
        DWORD(DISP_E_BADPARAMCOUNT),
        DWORD(DISP_E_PARAMNOTOPTIONAL),
        DWORD(DISP_E_BADCALLEE),
        DWORD(DISP_E_NOTACOLLECTION),
        DWORD(DISP_E_DIVBYZERO),
        DWORD(TYPE_E_REGISTRYACCESS),
        DWORD(TYPE_E_LIBNOTREGISTERED),
        DWORD(TYPE_E_UNDEFINEDTYPE),
        DWORD(TYPE_E_INVALIDSTATE),
        DWORD(TYPE_E_ELEMENTNOTFOUND),
        DWORD(TYPE_E_AMBIGUOUSNAME),
        DWORD(TYPE_E_BADMODULEKIND),
        DWORD(TYPE_E_TYPEMISMATCH),
        DWORD(TYPE_E_OUTOFBOUNDS),
        DWORD(TYPE_E_IOERROR),
        DWORD(TYPE_E_CANTLOADLIBRARY),
        DWORD(ERROR_INVALID_FUNCTION),
        DWORD(ERROR_FILE_NOT_FOUND),
        DWORD(ERROR_PATH_NOT_FOUND),
        DWORD(ERROR_TOO_MANY_OPEN_FILES),
        DWORD(ERROR_ACCESS_DENIED),
        DWORD(ERROR_INVALID_HANDLE),
        DWORD(ERROR_NOT_ENOUGH_MEMORY),
        DWORD(ERROR_BAD_ENVIRONMENT),
        DWORD(ERROR_BAD_FORMAT),
        DWORD(ERROR_INVALID_ACCESS),
        DWORD(ERROR_INVALID_DATA),
        DWORD(ERROR_OUTOFMEMORY),
        DWORD(ERROR_INVALID_DRIVE),
        DWORD(ERROR_CURRENT_DIRECTORY),
        DWORD(ERROR_NOT_SAME_DEVICE),
        DWORD(ERROR_NO_MORE_FILES),
        DWORD(ERROR_WRITE_PROTECT),
        DWORD(ERROR_NOT_READY),
        DWORD(ERROR_SEEK),
        DWORD(ERROR_WRITE_FAULT),
        DWORD(ERROR_READ_FAULT),
        DWORD(ERROR_GEN_FAILURE),
        DWORD(ERROR_SHARING_VIOLATION),
        DWORD(ERROR_LOCK_VIOLATION),
        DWORD(ERROR_HANDLE_EOF),
        DWORD(ERROR_HANDLE_DISK_FULL),
        DWORD(ERROR_NOT_SUPPORTED),
        DWORD(ERROR_BAD_NETPATH),
        DWORD(ERROR_FILE_EXISTS),
        DWORD(ERROR_CANNOT_MAKE),
        DWORD(ERROR_INVALID_PARAMETER),
        DWORD(ERROR_BROKEN_PIPE),
        DWORD(ERROR_OPEN_FAILED),
        DWORD(ERROR_BUFFER_OVERFLOW),
        DWORD(ERROR_DISK_FULL),
        DWORD(ERROR_CALL_NOT_IMPLEMENTED),
        DWORD(ERROR_SEM_TIMEOUT),
        DWORD(ERROR_INSUFFICIENT_BUFFER),
        DWORD(ERROR_INVALID_NAME),
        DWORD(ERROR_MOD_NOT_FOUND),
        DWORD(ERROR_PROC_NOT_FOUND),
        DWORD(ERROR_NEGATIVE_SEEK),
        DWORD(ERROR_DIR_NOT_EMPTY),
        DWORD(ERROR_BAD_ARGUMENTS),
        DWORD(ERROR_BAD_PATHNAME),
        DWORD(ERROR_BUSY),
        DWORD(ERROR_ALREADY_EXISTS),
        DWORD(ERROR_ENVVAR_NOT_FOUND),
        DWORD(ERROR_FILENAME_EXCED_RANGE),
        DWORD(ERROR_MORE_DATA),
        DWORD(ERROR_WAIT_NO_CHILDREN),
        DWORD(ERROR_NO_MORE_ITEMS),
        DWORD(ERROR_DIRECTORY),
        DWORD(ERROR_NOT_OWNER),
        DWORD(ERROR_TOO_MANY_POSTS),
        DWORD(ERROR_INVALID_ADDRESS),
        DWORD(ERROR_ARITHMETIC_OVERFLOW),
        DWORD(ERROR_OPERATION_ABORTED),
        DWORD(ERROR_NOACCESS),
        DWORD(ERROR_INVALID_FLAGS),
        DWORD(ERROR_BADDB),
        DWORD(ERROR_BADKEY),
        DWORD(ERROR_CANTOPEN),
        DWORD(ERROR_CANTREAD),
        DWORD(ERROR_CANTWRITE),
        DWORD(ERROR_REGISTRY_CORRUPT),
        DWORD(ERROR_REGISTRY_IO_FAILED),
        DWORD(ERROR_KEY_DELETED),
        DWORD(ERROR_DLL_INIT_FAILED),
        DWORD(ERROR_NO_UNICODE_TRANSLATION),
        DWORD(ERROR_CLASS_ALREADY_EXISTS),
        DWORD(ERROR_TIMEOUT),
        DWORD(ERROR_RESOURCE_DATA_NOT_FOUND),
        DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND),
        DWORD(ERROR_RESOURCE_NAME_NOT_FOUND),
        DWORD(ERROR_RESOURCE_LANG_NOT_FOUND),
        DWORD(ERROR_INVALID_DATATYPE),
    };
    for (DWORD code : codes) {
        std::wstring text = SystemText(code);
        // A filler text could pass the checks of form below, so the wording that strerror uses for
        // numbers it does not know is ruled out first.
        EXPECT_EQ(text.find(L"Unknown error"), std::wstring::npos) << std::hex << code;
        // Has to be an ASSERT: the next lines compute size() - 2 and size() - 3, which would wrap
        // around for an empty text. Three characters are the least that can hold one character and
        // the line break.
        ASSERT_GE(text.size(), 3u) << std::hex << code;
        EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << std::hex << code;
        // size() - 3 is the character just before the line break; a blank there would be a
        // trailing space left on the text.
        EXPECT_NE(text[text.size() - 3], L' ') << std::hex << code;
    }
}

// The size counts the terminator but the result does not. The text has 19 characters, so a buffer
// of 20 just fits and one of 19 is refused with 0 instead of being given a shortened text.
TEST(FormatMessageW, FillsACallersBufferOrRefusesOneTooSmall) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const std::wstring text = L"Access is denied.\r\n";  // 19 characters
    wchar_t buffer[64];
    struct Case {
        DWORD size;
        DWORD result;
        // 0 means that a successful call leaves the last error as it was.
        DWORD error;
    } cases[] = {{64, 19, 0},
                 {20, 19, 0},
                 {19, 0, ERROR_INSUFFICIENT_BUFFER},
                 {0, 0, ERROR_INSUFFICIENT_BUFFER}};
    for (const Case& c : cases) {
        SetLastError(0);
        // Overwrites the text of the previous row, so that a match below can only come from this
        // call.
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        DWORD n = FormatMessageW(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, c.size, nullptr);
        EXPECT_EQ(n, c.result) << c.size;
        EXPECT_EQ(GetLastError(), c.error) << c.size;
        if (n) {
            // Reads up to the terminator instead of taking n characters, which proves that the
            // terminator was written too. With size 20 it stands at index 19, the last place
            // allowed. What a refused call leaves in the buffer is not checked.
            EXPECT_EQ(std::wstring(buffer), text) << c.size;
        }
    }
    SetLastError(0);
    // A missing buffer is a wrong parameter, not a small buffer, although a size of 64 is claimed
    // for it.
    EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// When the function allocates, the size is a minimum in characters: 100 are asked for and 20
// needed, so the block has room for 100.
TEST(FormatMessageW, AllocatesAtLeastTheAskedSize) {
    LPWSTR buffer = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                       ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&buffer), 100, nullptr);
    // Both checks stop the test, because the lines below read through buffer at index n.
    ASSERT_EQ(n, 19u);
    ASSERT_NE(buffer, nullptr);
    // LocalSize counts bytes, so this is 400 where wchar_t has four bytes.
    EXPECT_EQ(LocalSize(buffer), 100 * sizeof(wchar_t));
    EXPECT_EQ(buffer[n], L'\0');
    EXPECT_EQ(LocalFree(buffer), nullptr);
}

// A language identifier keeps its primary language in the low ten bits. 1033 (0x409) and 2057
// (0x809) both give 9, English; 1031 gives 7, German, and 1036 gives 12, French. The values 0,
// 0x400 and 0x800 have a primary language of 0, the neutral one.
TEST(FormatMessageW, ServesNeutralAndEnglishLanguagesOnly) {
    struct Case {
        DWORD language;
        bool served;
    } cases[] = {{0, true},    {0x400, true}, {0x800, true}, {1033, true},
                 {2057, true}, {1031, false}, {1036, false}};
    for (const Case& c : cases) {
        SetLastError(0);
        std::wstring text = SystemText(ERROR_FILE_NOT_FOUND, 0, c.language);
        EXPECT_EQ(!text.empty(), c.served) << c.language;
        if (!c.served) {
            // An unserved language has an error of its own, unlike a code without a text, which
            // gives ERROR_MR_MID_NOT_FOUND.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND)) << c.language;
        }
    }
}

// The low byte of the flags holds the line width. All its bits set, FORMAT_MESSAGE_MAX_WIDTH_MASK,
// means no wrapping at all; another value other than zero wraps at that width.
TEST(FormatMessageW, WidthControlsLineBreaks) {
    // Regular line breaks become blanks, as the Windows texts then end in a blank.
    EXPECT_EQ(SystemText(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_MAX_WIDTH_MASK),
              L"Access is denied. ");
    // The width 20 goes in as a plain flag value. Lines are filled word by word: "The process
    // cannot" has 18 characters and "access" would make it 25, while "because it is being" stays
    // whole with 19. The text's own closing break becomes a blank here as well.
    std::wstring wrapped = SystemText(ERROR_SHARING_VIOLATION, 20);
    EXPECT_EQ(wrapped,
              L"The process cannot\r\naccess the file\r\nbecause it is being\r\nused by another\r\n"
              L"process. ");
}

// Formats strings given by the caller, with the values in an array instead of a va_list.
TEST(FormatMessageW, ExpandsInsertsAndEscapesOfAString) {
    // Each element is one pointer-sized slot: strings go in as their address, numbers as
    // themselves. The order here gives the insert numbers, so %1 is the disk and %4 the narrow
    // string.
    DWORD_PTR values[] = {reinterpret_cast<DWORD_PTR>(L"disk"), 42, 0xBEEF,
                          reinterpret_cast<DWORD_PTR>("narrow")};
    // An insert without a format is a wide string, and !S! asks for the other width. %3!08X! gives
    // 0000BEEF, and %2!5d! gives 42 behind three blanks, four with the one in the source. %n is a
    // line break, %t a tab, %%, %. and %! stand for the character itself, and %0 ends the message,
    // so " after the end" is dropped.
    struct Case {
        const wchar_t* source;
        DWORD flags;
        const wchar_t* result;
    } cases[] = {
        {L"Insert %1 into %2!d!.", 0, L"Insert disk into 42."},
        {L"%3!08X! %2!5d! %4!S!", 0, L"0000BEEF    42 narrow"},
        {L"%1%n%t100%% %.%!%0 after the end", 0, L"disk\r\n\t100% .!"},
        {L"Left %1 and %2!d! as they are.", FORMAT_MESSAGE_IGNORE_INSERTS,
         L"Left %1 and %2!d! as they are."},
        {L"Line\r\nbreak", 0, L"Line\r\nbreak"},
    };
    wchar_t buffer[128];
    for (const Case& c : cases) {
        // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the function read the last parameter as the array
        // itself, hence the cast to va_list*. Message code and language are 0 because the text
        // comes from the string.
        DWORD n =
            FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | c.flags,
                           c.source, 0, 0, buffer, 128, reinterpret_cast<va_list*>(values));
        // Takes n characters, so a failed call compares as an empty text and the buffer is not
        // read.
        EXPECT_EQ(std::wstring(buffer, n), c.result) << c.source;
    }
}

// A caller that hands its own arguments on, as a va_list of pointer-sized values.
DWORD FormatWithList(wchar_t* buffer, DWORD size, const wchar_t* source, ...) {
    va_list args;
    va_start(args, source);
    // Without FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter points to a real va_list. The
    // callee may have advanced it, so nothing but va_end may follow.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, source, 0, 0, buffer, size, &args);
    va_end(args);
    return n;
}

TEST(FormatMessageW, ReadsInsertsFromAVaList) {
    wchar_t buffer[64];
    // The source uses the second value before the first, so the values have to be numbered by
    // their place in the list, not by the order of the inserts. 255 is widened to DWORD_PTR
    // because an int may be narrower than the slot read for it; as !x! it gives ff.
    DWORD n = FormatWithList(buffer, 64, L"%2 before %1!x!", DWORD_PTR(255), L"text");
    EXPECT_EQ(std::wstring(buffer, n), L"text before ff");
}

TEST(FormatMessageW, RefusesInsertsWithoutValuesAndMissingSources) {
    wchar_t buffer[64];
    // The label what names the failing row, as flags and a null source say little in a test log.
    struct Case {
        const char* what;
        DWORD flags;
        const wchar_t* source;
        DWORD error;
    } cases[] = {
        {"inserts but no values", FORMAT_MESSAGE_FROM_STRING, L"Insert %1",
         ERROR_INVALID_PARAMETER},
        {"no source named", 0, L"text", ERROR_INVALID_PARAMETER},
        {"string source missing", FORMAT_MESSAGE_FROM_STRING, nullptr, ERROR_INVALID_PARAMETER},
        {"module table without system fallback", FORMAT_MESSAGE_FROM_HMODULE, nullptr,
         ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        // Code, buffer and missing values are the same in each row, so the differences in outcome
        // come from flags and source alone. "Insert %1" fails because the values are null and
        // FORMAT_MESSAGE_IGNORE_INSERTS is not set.
        EXPECT_EQ(FormatMessageW(c.flags, c.source, ERROR_ACCESS_DENIED, 0, buffer, 64, nullptr),
                  0u)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A module table falls back to the system's when both are asked for.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             ERROR_ACCESS_DENIED, 0, buffer, 64, nullptr);
    EXPECT_EQ(std::wstring(buffer, n), L"Access is denied.\r\n");
}

// The narrow version works in UTF-8, and its size and result count bytes.
TEST(FormatMessageA, GivesUtf8AndTakesNarrowInserts) {
    char buffer[64];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_FILE_NOT_FOUND, 0, buffer, 64, nullptr);
    EXPECT_EQ(std::string(buffer, n), "The system cannot find the file specified.\r\n");
    DWORD_PTR values[] = {reinterpret_cast<DWORD_PTR>("caf\xC3\xA9"),
                          reinterpret_cast<DWORD_PTR>(L"wide")};
    // The meaning of the widths is mirrored here: a plain %1 is a narrow string and !S! a wide
    // one. The two bytes of the accented letter must come through unchanged.
    n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1 and %2!S!",
                       0, 0, buffer, 64, reinterpret_cast<va_list*>(values));
    EXPECT_EQ(std::string(buffer, n), "caf\xC3\xA9 and wide");
    SetLastError(0);
    // The text has 44 bytes and needs a terminator, so 10 are too few and the call must fail
    // without shortening it.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer,
                             10, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

// ---- local heap -------------------------------------------------------------------------

TEST(LocalAlloc, ZeroesOnRequestAndRefusesForeignPointers) {
    // LPTR asks for fixed, zeroed memory. The handle of fixed memory is its address, which is why
    // it can be cast to a byte pointer and why LocalLock below returns the same value.
    HLOCAL block = LocalAlloc(LPTR, 32);
    ASSERT_NE(block, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << i;
    // The size is reported as asked for, not rounded up.
    EXPECT_EQ(LocalSize(block), 32u);
    EXPECT_EQ(LocalLock(block), block);
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    // A block that LocalAlloc did not hand out is given back, not freed.
    alignas(16) unsigned char foreign[64] = {};
    // foreign + 32 leaves 32 zeroed bytes of the array in front of the pointer, so a check that
    // looks for a header before the block still reads memory of this array.
    SetLastError(0);
    EXPECT_EQ(LocalFree(foreign + 32), foreign + 32);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// ---- debugger output --------------------------------------------------------------------

// Collects what reaches the hook, and lets a test wait for a number of texts.
class Collector {
public:
    // Runs on whichever thread writes debug output. The view is copied into a string of its own,
    // since the characters need not outlive the call.
    void Add(std::wstring_view text) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_texts.emplace_back(text);
        m_changed.notify_all();
    }
    // Gives false if count texts have not come within ten seconds. The condition is tested before
    // the first sleep and after each wake-up, so texts that arrived earlier count and a spurious
    // wake-up does no harm.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_texts.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can look through it while other threads go on
    // adding.
    std::vector<std::wstring> Texts() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_texts;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // In order of arrival, guarded by m_lock.
    std::vector<std::wstring> m_texts;
};

// The installed hook captures this and writes to m_collector, so it has to be replaced before the
// fixture is destroyed; TearDown runs early enough for that.
class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous =
            platform::SetDebugOutputHook([this](std::wstring_view t) { m_collector.Add(t); });
    }
    void TearDown() override { platform::SetDebugOutputHook(m_previous); }

    Collector m_collector;
    platform::DebugOutputHook m_previous;
};

TEST_F(DebugOutputTest, EveryTextReachesTheHook) {
    OutputDebugStringW(L"Error in logging function CJLogging::Log : \n");
    OutputDebugStringA("ReportEvent failed, error: 5\xC3\xA9");
    // A null pointer is ignored, which is why two texts are expected below and not three.
    OutputDebugStringW(nullptr);
    // Read without waiting, so the test also requires that the hook has run by the time the output
    // function returns.
    auto texts = m_collector.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], L"Error in logging function CJLogging::Log : \n");
    // The narrow text is decoded as UTF-8: the bytes C3 A9 become the one character U+00E9. No
    // line break is added to it.
    EXPECT_EQ(texts[1], L"ReportEvent failed, error: 5\u00e9");
}

TEST_F(DebugOutputTest, SetHookReturnsTheOneItReplaces) {
    int second = 0;
    platform::DebugOutputHook mine =
        platform::SetDebugOutputHook([&](std::wstring_view) { ++second; });
    // mine holds the fixture's hook now. An empty one would mean that the replaced hook was lost.
    ASSERT_TRUE(mine);
    OutputDebugStringW(L"to the second hook");
    EXPECT_EQ(second, 1);
    // Puts the fixture's hook back and receives the counting one, which must still be callable
    // although it is no longer installed: second goes from 1 to 2.
    platform::DebugOutputHook back = platform::SetDebugOutputHook(mine);
    ASSERT_TRUE(back);
    back(L"called directly");
    EXPECT_EQ(second, 2);
    OutputDebugStringW(L"to the first hook again");
    // Only the last text reached the collector; the first went to the second hook.
    EXPECT_EQ(m_collector.Texts().size(), 1u);
}

TEST_F(DebugOutputTest, ManyThreadsWriteWhileTheHookChanges) {
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < kEach; ++i) OutputDebugStringW(L"line");
        });
    // Swapping in and out a second hook while writers run must neither lose the first hook
    // for good nor call a destroyed one.
    for (int i = 0; i < 50; ++i)
        platform::SetDebugOutputHook(platform::SetDebugOutputHook([](std::wstring_view) {}));
    // In each round the inner call installs an empty hook and hands back the first one, which the
    // outer call installs again, so the first is in place after the loop. Joining before "last" is
    // written makes that the final text.
    for (auto& w : writers) w.join();
    OutputDebugStringW(L"last");
    // Makes sure the list is not empty before back() is used.
    ASSERT_TRUE(m_collector.WaitFor(1));
    auto texts = m_collector.Texts();
    EXPECT_EQ(texts.back(), L"last");
    // Only an upper bound, 4 * 200 + 1 = 801, can be given: lines written while the empty hook was
    // in place are dropped.
    EXPECT_LE(texts.size(), std::size_t(kThreads * kEach + 1));
}

// Uses no fixture, so no collector hook takes part. The second half shows that the variable is
// looked at again after it was removed, not remembered from the first output.
TEST(DebugOutput, GoesToStderrOnRequest) {
    ::setenv("CORVANE_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    OutputDebugStringW(L"visible \u00e9\n");
    std::string captured = testing::internal::GetCapturedStderr();
    ::unsetenv("CORVANE_DEBUG_OUTPUT");
    // The wide character leaves as its two UTF-8 bytes.
    EXPECT_EQ(captured, "visible \xC3\xA9\n");
    testing::internal::CaptureStderr();
    OutputDebugStringW(L"hidden\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
