// Fixture and helpers for the tests of the data store's COM module: each test registers
// KDataStore.so and KItems.so in a fresh platform folder, makes store objects by class id
// and builds items through the item library's interfaces.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KDataStoreLib.h"
#include "KNamespaces.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "StoreTesting.h"
#include "atl/Atl.h"
#include "platform/Host.h"
#include "platform/Win32.h"

namespace kdstest {

// Wraps the store's and items' COM calls in short functions that check results with gtest and
// convert between wide strings, VARIANTs and BSTRs. A typical test opens a store with OpenStore,
// builds items with NewItem, stores them with Add, and reads them back through Query and then
// Items or Guids. The fixture's SetUp must have run first, because creating objects by class id
// needs COM initialised and both modules registered. The helpers that return a value record
// failures without ending the test, so callers check returned pointers before using them.
inline VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    // VT_ERROR with DISP_E_PARAMNOTFOUND is how Automation marks an optional argument that was
    // left out.
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// The VARIANT gets its own copy of the text, so a temporary string may be passed. Copying through
// c_str stops at the first null character.
inline CComVariant Text(const std::wstring& text) {
    return CComVariant(text.c_str());
}

// The text of a BSTR, empty for a null one.
inline std::wstring TextOf(BSTR text) {
    // Takes the length from the BSTR, so embedded null characters survive.
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// The text, or the missing VARIANT for an empty one.
inline CComVariant TextOrMissing(const std::wstring& text) {
    CComVariant v;
    // An empty text becomes an omitted argument, not an empty string, so callers can use an empty
    // filter or folder to mean none given.
    if (text.empty()) {
        v.vt = VT_ERROR;
        v.scode = DISP_E_PARAMNOTFOUND;
    } else {
        v = text.c_str();
    }
    return v;
}

// The description of the calling thread's error information, empty when there is none.
inline std::wstring LastErrorDescription() {
    CComPtr<IErrorInfo> info;
    // GetErrorInfo also clears the thread's error object, so the description can be read once per
    // failure and only on the thread that made the failing call.
    if (GetErrorInfo(0, &info) != S_OK || !info) return {};
    CComBSTR description;
    info->GetDescription(&description);
    return description.m_str ? std::wstring(description.m_str) : std::wstring();
}

class ModuleTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, which means COM was already initialised on this thread;
        // that call too has to be balanced by CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KItems")));
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KDataStore")));
    }
    void TearDown() override { CoUninitialize(); }

    // The same name gives the same path within a test, so a second store object can be opened on
    // the folder of the first.
    std::wstring Folder(const std::string& name = "store") const {
        return platform::FromUtf8(ScratchDir() + "/" + name);
    }

    static CComPtr<IKDataStore> NewStore() {
        CComPtr<IKDataStore> store;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KDataStore, nullptr, CLSCTX_ALL, IID_IKDataStore,
                                         reinterpret_cast<void**>(&store)));
        return store;
    }
    // A store object opened on the folder (the default store for an empty one).
    static CComPtr<IKDataStore> OpenStore(const std::wstring& folder) {
        CComPtr<IKDataStore> store = NewStore();
        // NewStore has already recorded the failure, so a null pointer is just passed on to the
        // caller.
        if (!store) return store;
        HRESULT hr = store->Open(TextOrMissing(folder), Missing(), Missing());
        EXPECT_EQ(S_OK, hr) << platform::ToUtf8(LastErrorDescription());
        return store;
    }

    // Two braced values are enough for a property in the usual metadata namespace; a third names
    // another one. Name and ns are borrowed pointers and must outlive the list, while the value is
    // held by the struct.
    struct Prop {
        const wchar_t* name;
        CComVariant value;
        const wchar_t* ns = METADATA_NS;
    };
    // With an empty schema type put_SchemaType is not called, which is how tests make untyped
    // items. The properties are set in list order.
    static CComPtr<IKItem> NewItem(const std::wstring& schemaType = {},
                                   const std::vector<Prop>& props = {}) {
        CComPtr<IKItem> item;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                         reinterpret_cast<void**>(&item)));
        if (!item) return item;
        if (!schemaType.empty()) item->put_SchemaType(CComBSTR(schemaType.c_str()));
        for (const auto& p : props) Set(item, p.name, p.value, p.ns);
        return item;
    }
    // ASSERT is possible here because the function returns void. It leaves only this function, so
    // NewItem goes on with the next property after a failure.
    static void Set(IKItem* item, const wchar_t* name, const VARIANT& value,
                    const wchar_t* ns = METADATA_NS) {
        CComPtr<IKProperties> properties;
        ASSERT_EQ(S_OK, item->get_Properties(&properties));
        ASSERT_EQ(S_OK, properties->put_Property(CComBSTR(name), CComBSTR(ns), value));
    }
    // The result of get_Property is not checked, so VT_EMPTY does not tell an absent property from
    // a stored empty one; use Has for that.
    static CComVariant Get(IKItem* item, const wchar_t* name, const wchar_t* ns = METADATA_NS) {
        CComPtr<IKProperties> properties;
        CComVariant value;
        EXPECT_EQ(S_OK, item->get_Properties(&properties));
        if (properties) properties->get_Property(CComBSTR(name), CComBSTR(ns), &value);
        return value;
    }
    static bool Has(IKItem* item, const wchar_t* name, const wchar_t* ns = METADATA_NS) {
        CComPtr<IKProperties> properties;
        VARIANT_BOOL has = VARIANT_FALSE;
        EXPECT_EQ(S_OK, item->get_Properties(&properties));
        if (properties) properties->HasProperty(CComBSTR(name), CComBSTR(ns), &has);
        // Compared with VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
        return has != VARIANT_FALSE;
    }
    static std::wstring GuidOf(IKItem* item) {
        CComBSTR guid;
        EXPECT_EQ(S_OK, item->get_GUID(&guid));
        return guid.m_str ? std::wstring(guid.m_str) : std::wstring();
    }
    static std::wstring SchemaTypeOf(IKItem* item) {
        CComBSTR type;
        EXPECT_EQ(S_OK, item->get_SchemaType(&type));
        return type.m_str ? std::wstring(type.m_str) : std::wstring();
    }

    // Adds the item with missing flags; the stored item.
    static CComPtr<IKItem> Add(IKDataStore* store, IKItem* item) {
        CComPtr<IKItem> stored;
        EXPECT_EQ(S_OK, store->Add(item, Missing(), &stored))
            << platform::ToUtf8(LastErrorDescription());
        return stored;
    }

    // Pass the expected error code to test a failing query. A mismatch is recorded and the result
    // returned all the same, so it may be null.
    static CComPtr<IKEnum> Query(IKDataStore* store, const std::wstring& selector,
                                 const std::wstring& filter = {}, HRESULT expected = S_OK) {
        CComPtr<IKEnum> result;
        HRESULT hr =
            store->Query(CComBSTR(selector.c_str()), TextOrMissing(filter), Missing(), &result);
        EXPECT_EQ(expected, hr) << platform::ToUtf8(selector + L" / " + filter + L": " +
                                                    LastErrorDescription());
        return result;
    }
    // The enumeration must not be null. The vector has one entry per counted element, with a null
    // pointer where an element is no item.
    static std::vector<CComPtr<IKItem>> Items(IKEnum* items) {
        std::vector<CComPtr<IKItem>> out;
        LONG count = 0;
        EXPECT_EQ(S_OK, items->get_Count(&count));
        for (LONG i = 0; i < count; ++i) {
            CComVariant index(i);
            // A LONG makes a VT_I4 variant; VT_INT keeps its 32 bits in the same place of the
            // union, so changing the tag is enough.
            index.vt = VT_INT;
            CComVariant element;
            EXPECT_EQ(S_OK, items->get_Item(index, &element));
            CComPtr<IKItem> item;
            // IDispatch derives from IUnknown and both pointers share the union's storage, so
            // punkVal serves either tag.
            if (element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH)
                element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
            EXPECT_TRUE(item);
            out.push_back(item);
        }
        return out;
    }
    static std::vector<std::wstring> Guids(IKEnum* items) {
        std::vector<std::wstring> guids;
        if (!items) return guids;
        // A null element becomes "?" instead of being skipped, so the list keeps its length and
        // cannot match a list of real GUIDs.
        for (auto& item : Items(items)) guids.push_back(item ? GuidOf(item) : L"?");
        return guids;
    }
};

}  // namespace kdstest
