// What the platform tests need to reach the plaincom modules and the regsvr tool of this
// build, and to look at what a registration wrote. Included by tests only (it needs the
// build folders that the test programs are compiled with).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Command.h"
#include "PlainCom.h"
#include "platform/Host.h"
#include "platform/Registry.h"

namespace plaincom_test {

inline std::string LibraryPath(const char* fileName) {
    return std::string(CORVANE_BUILD_LIB_DIR) + "/" + fileName;
}
inline std::string CanonicalLibraryPath(const char* fileName) {
    return std::filesystem::canonical(LibraryPath(fileName)).string();
}
inline std::wstring WideLibraryPath(const char* fileName) {
    return platform::FromUtf8(LibraryPath(fileName));
}

using RunResult = testsupport::CommandResult;

// Runs the build's regsvr with the given (already quoted) arguments, in the test's
// environment, so that it writes the registry of the test's platform folder.
inline RunResult RunRegsvr(const std::string& arguments) {
    return testsupport::RunCommand(testsupport::ShellQuoted(CORVANE_BUILD_BIN_DIR "/regsvr") + " " +
                                   arguments);
}

inline std::string Quoted(const std::string& text) {
    return testsupport::ShellQuoted(text);
}

// The text of a value under HKEY_CLASSES_ROOT (null: the default value), or "<missing>"
// when the key or the value is missing, so that a failed comparison shows which.
inline std::wstring ClassesRootText(const std::wstring& keyName, const wchar_t* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<missing>";
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return L"<missing>";
    return buffer;
}

inline LSTATUS WriteClassesRootText(const std::wstring& keyName, const wchar_t* valueName,
                                    const std::wstring& text) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0, KEY_WRITE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status;
}

}  // namespace plaincom_test
