// The registrar's tokenizer and parser, through the scripts it runs. Any script either
// fails as a script error (DISP_E_EXCEPTION, its line in the error information) and
// leaves the registry as it was, or registers, and then unregisters, with S_OK; a
// registry failure may end either with its own HRESULT. The registry is emptied after
// every input, so each starts from the same state.
#include <string>

#include "FuzzSupport.h"
#include "atl/Registrar.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/Win32.h"

namespace {

// Subkeys and values right under the two roots that hold everything (HKCR lives in HKLM).
std::pair<DWORD, DWORD> Contents() {
    DWORD total[2] = {0, 0};
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        DWORD subkeys = 0, values = 0;
        LSTATUS status = RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subkeys, nullptr,
                                          nullptr, &values, nullptr, nullptr, nullptr, nullptr);
        FUZZ_CHECK(status == ERROR_SUCCESS, "RegQueryInfoKeyW: %ld", long(status));
        total[0] += subkeys;
        total[1] += values;
    }
    return {total[0], total[1]};
}

void Empty() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        LSTATUS status = RegDeleteTreeW(root, nullptr);
        FUZZ_CHECK(status == ERROR_SUCCESS, "RegDeleteTreeW: %ld", long(status));
    }
}

bool IsRegistryFailure(HRESULT hr) {
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 || hr == E_OUTOFMEMORY;
}

void CheckScriptError(const std::wstring& script) {
    IErrorInfo* info = nullptr;
    FUZZ_CHECK(GetErrorInfo(0, &info) == S_OK && info, "a script error without error information");
    BSTR description = nullptr;
    info->GetDescription(&description);
    std::wstring text = description ? description : L"";
    SysFreeString(description);
    info->Release();
    static constexpr std::wstring_view kPrefix = L"Registration script error at line ";
    FUZZ_CHECK(text.starts_with(kPrefix), "description '%s'", fuzz::Utf8(text).c_str());
    long line = std::wcstol(text.c_str() + kPrefix.size(), nullptr, 10);
    long lines = 1;
    for (wchar_t c : script) lines += c == L'\n';
    FUZZ_CHECK(line >= 1 && line <= lines, "line %ld of a script of %ld lines", line, lines);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivatePlatformFolder();
    Empty();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::pair<DWORD, DWORD> empty = Contents();
    std::wstring script = fuzz::WideOf(data, size);
    script.resize(std::wcslen(script.c_str()));  // the registrar reads a zero-terminated text

    CRegObject registrar;
    registrar.AddReplacement(L"MODULE", L"/opt/corvane/lib/KItems.so");
    registrar.AddReplacement(L"APPID", L"{8B0E3C5A-6D2F-4A1B-9C7E-0F1D2E3A4B5C}");
    HRESULT hr = registrar.StringRegister(script.c_str());
    if (hr == DISP_E_EXCEPTION) {
        CheckScriptError(script);
        FUZZ_CHECK(Contents() == empty, "a script that failed to parse changed the registry");
        return 0;
    }
    if (hr == S_OK) {
        hr = registrar.StringUnregister(script.c_str());
        FUZZ_CHECK(hr == S_OK || IsRegistryFailure(hr),
                   "a script that registered fails to unregister: 0x%08X", unsigned(hr));
    } else {
        FUZZ_CHECK(IsRegistryFailure(hr), "StringRegister: 0x%08X", unsigned(hr));
    }
    Empty();
    return 0;
}
