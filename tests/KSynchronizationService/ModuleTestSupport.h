// What the module's tests share: a fresh platform folder with the synchronization module
// registered (and the item, data-store, event and transfer modules its type library
// imports), COM initialised on the test's thread, and the module kept loaded for the
// test so that its type-library bindings stay known to the process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "KItemsLib.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "atl/ComBSTR.h"
#include "atl/ComPtr.h"
#include "atl/ComVariant.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/TypeLib.h"
#include "platform/Win32.h"

namespace moduletest {

inline std::string SyncModulePath() {
    return testsupport::ModulePath("KSynchronizationService");
}

inline std::wstring Take(BSTR text) {
    std::wstring s = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return s;
}

inline std::wstring GuidText(const GUID& guid) {
    wchar_t text[64] = {};
    StringFromGUID2(guid, text, 64);
    return text;
}

class ModuleTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_module = LoadLibraryW(platform::FromUtf8(SyncModulePath()).c_str());
        ASSERT_NE(m_module, nullptr) << platform::LastLoadLibraryError();
    }
    void TearDown() override {
        if (m_module) FreeLibrary(m_module);
        CoUninitialize();
    }
    // The module's own export.
    template <class F>
    F* Export(const char* name) {
        return reinterpret_cast<F*>(GetProcAddress(m_module, name));
    }

    HMODULE m_module = nullptr;
};

}  // namespace moduletest
