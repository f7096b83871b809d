// Registration: the module registers both classes and its type library into a fresh
// platform folder, and unregisters them again.
#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using RegistrationTest = KItemsTest;

// Reads a string value below HKEY_CLASSES_ROOT; a null value name reads the key's default value.
// Failures come back as marker text, so a failed comparison tells a missing key from a missing
// value.
std::wstring ReadString(const std::wstring& key, const wchar_t* value) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS)
        return L"<no key>";
    wchar_t buffer[512] = {};
    // The size is in bytes, not characters. A longer value fails the query and reads as "<no
    // value>".
    DWORD size = sizeof buffer;
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(hkey, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(hkey);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buffer) : L"<no value>";
}

TEST_F(RegistrationTest, BothClassesAreRegisteredFreeThreadedWithTheirProgIds) {
    const struct {
        const wchar_t* progId;
        CLSID clsid;
        IID iid;
    } classes[] = {{L"KItems.KItem", CLSID_KItem, IID_IKItem},
                   {L"KItems.KEnum", CLSID_KEnum, IID_IKEnum}};
    for (const auto& c : classes) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK);
        EXPECT_EQ(clsid, c.clsid);
        // A braced GUID takes 38 characters and a terminator, so 64 is enough.
        wchar_t text[64];
        StringFromGUID2(c.clsid, text, 64);
        std::wstring key = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
        EXPECT_EQ(ReadString(key, L"ThreadingModel"), L"Free");
        // The default value is the module's path. Its folder depends on the build, so just the
        // file name is looked for.
        EXPECT_NE(ReadString(key, nullptr).find(L"KItems.so"), std::wstring::npos);
        CComPtr<IUnknown> object;
        ASSERT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, c.iid,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        CComPtr<IKSerializable> serializable;
        EXPECT_EQ(object->QueryInterface(&serializable), S_OK);
    }
}

TEST_F(RegistrationTest, TypeLibraryIsRegisteredWithBothDualInterfaces) {
    CComPtr<ITypeLib> library;
    // Asks for version 1.0 in the neutral locale.
    ASSERT_EQ(LoadRegTypeLib(LIBID_KItemsLib, 1, 0, 0, &library), S_OK);
    for (const IID& iid : {IID_IKItem, IID_IKEnum, IID_IKProperties, IID_IKSerializable}) {
        CComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(iid, &info), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
        // The attributes belong to the type info and must be handed back to it.
        info->ReleaseTypeAttr(attr);
    }
}

TEST_F(RegistrationTest, UnregisteredClassesCannotBeCreated) {
    // SetUp has registered the module; false asks for the reverse.
    ASSERT_EQ(testsupport::RegisterModule(testsupport::ModulePath("KItems"), false), S_OK);
    CComPtr<IKItem> item;
    EXPECT_EQ(CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                               reinterpret_cast<void**>(&item)),
              REGDB_E_CLASSNOTREG);
    CLSID clsid{};
    // The ProgID is a separate registry entry from the class id, so its removal is checked too, on
    // the other class.
    EXPECT_NE(CLSIDFromProgID(L"KItems.KEnum", &clsid), S_OK);
}

}  // namespace
}  // namespace kitemstest
