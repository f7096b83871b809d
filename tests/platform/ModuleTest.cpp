/*
 * Checks how modules are found, named, loaded and released. Handles are compared with what
 * platform::ModuleOfAddress gives for addresses inside the program and the platform library. The
 * loading tests use the plaincom library and release each reference they take, because the
 * reference counting test needs to start with that library not loaded. Failures are checked by
 * last error and, for loading, by the text of LastLoadLibraryError.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../modules/plaincom/PlainComTestSupport.h"
#include "PlatformFolder.h"
#include "platform/Win32.h"

namespace {

using plaincom_test::CanonicalLibraryPath;
using plaincom_test::WideLibraryPath;

// Its address lies in the test program itself, which is all it is needed for.
void FunctionOfTheProgram() {}

// Builds the text from the returned length, so a failed call gives an empty name.
std::wstring ModuleFileName(HMODULE module) {
    wchar_t buffer[4096];
    DWORD n = GetModuleFileNameW(module, buffer, 4096);
    return std::wstring(buffer, n);
}

// Takes its own copy of the path and turns slashes into backslashes, as a Windows caller would
// write it.
std::wstring WindowsForm(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

TEST(ModuleHandle, ProgramAndLibrariesAreKnownByTheirAddresses) {
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(platform::ModuleOfAddress(reinterpret_cast<const void*>(&FunctionOfTheProgram)),
              program);

    // CoCreateInstance serves as an address inside the platform library; it is not called.
    HMODULE platformLibrary =
        platform::ModuleOfAddress(reinterpret_cast<const void*>(&CoCreateInstance));
    ASSERT_NE(platformLibrary, nullptr);
    EXPECT_NE(platformLibrary, program);
    EXPECT_EQ(GetModuleHandleW(L"libcorvane_platform.so"), platformLibrary);

    // An address on the stack is valid memory but belongs to no module.
    int onTheStack = 0;
    EXPECT_EQ(platform::ModuleOfAddress(&onTheStack), nullptr);
    EXPECT_EQ(platform::ModuleOfAddress(nullptr), nullptr);
}

TEST(ModuleHandle, FileNamesAreAbsolutePaths) {
    EXPECT_EQ(ModuleFileName(nullptr),
              platform::FromUtf8(std::filesystem::canonical("/proc/self/exe").string()));
    EXPECT_EQ(ModuleFileName(GetModuleHandleW(nullptr)), ModuleFileName(nullptr));
    HMODULE platformLibrary =
        platform::ModuleOfAddress(reinterpret_cast<const void*>(&CoCreateInstance));
    EXPECT_EQ(ModuleFileName(platformLibrary),
              platform::FromUtf8(CanonicalLibraryPath("libcorvane_platform.so")));

    // A real address that is no module handle has to be refused, not taken for the program.
    int notAModule = 0;
    SetLastError(0);
    wchar_t buffer[16];
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

// A cut path returns the buffer size. With size length, length - 1 characters and the terminator
// are written and length is returned, the same result as for the whole path in length + 1, so only
// the last error tells the two apart.
TEST(ModuleHandle, TooSmallBufferGetsTheCutPathAndInsufficientBuffer) {
    std::wstring full = ModuleFileName(nullptr);
    DWORD length = static_cast<DWORD>(full.size());
    struct Case {
        DWORD size;
        DWORD result;
        std::wstring text;
        DWORD error;  // 0: not set
    } cases[] = {
        {length + 1, length, full, 0},
        {length, length, full.substr(0, length - 1), ERROR_INSUFFICIENT_BUFFER},
        {1, 1, L"", ERROR_INSUFFICIENT_BUFFER},
        {0, 0, L"untouched", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        // Holds a known text first, so the row with size 0 can show that nothing was written, and
        // '#' after it, so a missing terminator would show.
        std::wstring buffer = L"untouched";
        buffer.push_back(L'\0');
        buffer.resize(length + 8, L'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result) << c.size;
        EXPECT_EQ(std::wstring(buffer.c_str()), c.text) << c.size;
        EXPECT_EQ(GetLastError(), c.error) << c.size;
    }
}

TEST(ModuleLoading, LoadLibraryCountsReferencesAndEveryNameFindsTheModule) {
    std::wstring path = WideLibraryPath(kPlainComFileName);
    // A copy still loaded by another test would spoil the count of references below.
    ASSERT_EQ(GetModuleHandleW(L"plaincom.so"), nullptr);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << platform::LastLoadLibraryError();
    // The same file under a prefixed Windows path gives the same handle and a second reference, so
    // two FreeLibrary calls are needed.
    EXPECT_EQ(LoadLibraryW((L"\\\\?\\" + WindowsForm(path)).c_str()), module);

    std::wstring canonical = platform::FromUtf8(CanonicalLibraryPath(kPlainComFileName));
    // Names match without regard to case, with or without an extension, and .dll stands for .so.
    // The name must match whole: "laincom.so" finds nothing.
    for (const std::wstring& name :
         {std::wstring(L"plaincom.so"), std::wstring(L"PlainCom.SO"), std::wstring(L"plaincom"),
          std::wstring(L"PLAINCOM.DLL"), path, canonical, WindowsForm(canonical)})
        EXPECT_EQ(GetModuleHandleW(name.c_str()), module) << name;
    EXPECT_EQ(GetModuleHandleW(L"laincom.so"), nullptr);
    EXPECT_EQ(ModuleFileName(module), canonical);

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"plaincom.so"), module);  // one reference left
    EXPECT_TRUE(FreeLibrary(module));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"plaincom.so"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    SetLastError(0);
    // The handle went dead with the last reference.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(ModuleLoading, GetProcAddressFindsOnlyTheModulesOwnSymbols) {
    HMODULE module = LoadLibraryW(WideLibraryPath(kPlainComFileName).c_str());
    ASSERT_NE(module, nullptr) << platform::LastLoadLibraryError();
    void* entry = GetProcAddress(module, "DllGetClassObject");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(platform::ModuleOfAddress(entry), module);

    // A name must match whole and belong to the module itself. The last entry is the number 1 in
    // place of a pointer, the Windows way to ask by ordinal, so it must not be read as a string.
    for (const char* name : {
             "malloc",  // found by dlsym in the C library that plaincom uses
             "DllCanUnloadNowish",
             reinterpret_cast<const char*>(1),  // an ordinal
         }) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, name), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_TRUE(FreeLibrary(module));
}

class ModuleLoadFailure : public testsupport::PlatformTest {};

// A path with nothing there gives ERROR_MOD_NOT_FOUND; something that exists but is no library, be
// it a text file or a folder, gives ERROR_BAD_EXE_FORMAT.
TEST_F(ModuleLoadFailure, FailuresSetTheWindowsErrors) {
    std::string textFile = ScratchDir() + "/text.so";
    std::ofstream(textFile) << "not a library\n";
    struct Case {
        std::wstring path;
        DWORD error;
    } cases[] = {
        {platform::FromUtf8(ScratchDir() + "/missing.so"), ERROR_MOD_NOT_FOUND},
        {L"no-such-module-anywhere.so", ERROR_MOD_NOT_FOUND},
        {L"", ERROR_MOD_NOT_FOUND},
        {L"C:\\Windows\\plaincom.dll", ERROR_MOD_NOT_FOUND},
        {platform::FromUtf8(textFile), ERROR_BAD_EXE_FORMAT},
        {platform::FromUtf8(ScratchDir()), ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        EXPECT_FALSE(platform::LastLoadLibraryError().empty()) << c.path;
    }
    HMODULE module = LoadLibraryW(WideLibraryPath(kPlainComFileName).c_str());
    ASSERT_NE(module, nullptr);
    // A successful load clears the text left by the failures above.
    EXPECT_EQ(platform::LastLoadLibraryError(), "");
    FreeLibrary(module);
}

}  // namespace
