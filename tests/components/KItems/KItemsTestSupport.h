// What every item-library test needs: a fresh platform folder with the KItems module
// registered, COM initialised on the test's thread, and short ways to make items and
// enumerations and to read and write properties.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KItemsLib.h"
#include "KNamespaces.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "atl/ComBSTR.h"
#include "atl/ComPtr.h"
#include "atl/ComVariant.h"
#include "platform/Win32.h"

namespace kitemstest {

// A bare CComVariant(int) would be tagged VT_I4, so the VT_INT tag has to be asked for.
inline CComVariant Int(int value) {
    return CComVariant(value, VT_INT);
}

// The variant is a VT_UNKNOWN that holds its own reference, so the caller keeps the one it has.
inline CComVariant Object(IUnknown* object) {
    return CComVariant(object);
}

// Automation's convention for an omitted optional argument: VT_ERROR carrying
// DISP_E_PARAMNOTFOUND, which is not the same as an empty variant.
inline CComVariant Missing() {
    CComVariant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// These helpers check with EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value.
inline CComPtr<IKProperties> PropertiesOf(IKItem* item) {
    CComPtr<IKProperties> properties;
    EXPECT_EQ(item->get_Properties(&properties), S_OK);
    return properties;
}

inline CComVariant Get(IKItem* item, const wchar_t* name, const wchar_t* ns = METADATA_NS) {
    CComVariant value;
    EXPECT_EQ(PropertiesOf(item)->get_Property(CComBSTR(name), CComBSTR(ns), &value), S_OK);
    return value;
}

inline void Put(IKItem* item, const wchar_t* name, const VARIANT& value,
                const wchar_t* ns = METADATA_NS) {
    EXPECT_EQ(PropertiesOf(item)->put_Property(CComBSTR(name), CComBSTR(ns), value), S_OK);
}

// Compares against VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
inline bool Has(IKItem* item, const wchar_t* name, const wchar_t* ns = METADATA_NS) {
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(PropertiesOf(item)->HasProperty(CComBSTR(name), CComBSTR(ns), &has), S_OK);
    return has != VARIANT_FALSE;
}

// Name and namespace of each property, in the enumerator's order.
inline std::vector<std::pair<std::wstring, std::wstring>> NamesOf(IKItem* item) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(PropertiesOf(item)->get__NewEnum(&unknown), S_OK);
    CComQIPtr<IEnumVARIANT> each(unknown);
    std::vector<std::pair<std::wstring, std::wstring>> out;
    // Next overwrites the variant without freeing it, so the step clears the last element first.
    // Next answers S_FALSE at the end, which stops the loop, and a missing enumerator gives an
    // empty list.
    for (CComVariant element; each && each->Next(1, &element, nullptr) == S_OK; element.Clear()) {
        CComQIPtr<IKProperty> property(element.punkVal);
        CComBSTR name, ns;
        property->get_Name(&name);
        property->get_Namespace(&ns);
        out.emplace_back(std::wstring(name), std::wstring(ns));
    }
    return out;
}

// A null BSTR is a legal empty string, but std::wstring can't be built from a null pointer.
inline std::wstring GuidOf(IKItem* item) {
    CComBSTR guid;
    EXPECT_EQ(item->get_GUID(&guid), S_OK);
    return guid.m_str ? std::wstring(guid.m_str) : std::wstring();
}

// Starts at -1 so that a call which leaves the count unset can't pass for an empty enumeration.
inline LONG CountOf(IKEnum* items) {
    LONG count = -1;
    EXPECT_EQ(items->get_Count(&count), S_OK);
    return count;
}

// The element at index as its IUnknown identity (null when the call fails).
inline CComPtr<IUnknown> IdentityAt(IKEnum* items, const VARIANT& index) {
    // An element of another variant type also gives null, so punkVal is read only when it is the
    // valid member.
    CComVariant element;
    if (items->get_Item(index, &element) != S_OK || element.vt != VT_UNKNOWN) return nullptr;
    CComPtr<IUnknown> identity;
    element.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    return identity;
}

// COM promises one IUnknown pointer per object, whichever interface it is asked through, so two
// results can be compared with ==. Null gives null.
inline CComPtr<IUnknown> Identity(IUnknown* object) {
    CComPtr<IUnknown> identity;
    if (object) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    return identity;
}

// A GUID that isn't there is expected to be S_OK with a null item, not an error.
inline CComPtr<IKItem> FindGuid(IKEnum* items, const std::wstring& guid) {
    CComPtr<IKItem> found;
    EXPECT_EQ(items->Find(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS),
                          CComVariant(guid.c_str()), &found),
              S_OK);
    return found;
}

// Each test: its own platform folder, the module registered in it, COM on the thread.
class KItemsTest : public testsupport::PlatformTest {
protected:
    // Insists on S_OK, so a thread that already had COM initialised (S_FALSE) fails here. The
    // registration must succeed before NewItem and NewEnum can find their classes.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(testsupport::RegisterModule(testsupport::ModulePath("KItems")), S_OK);
    }
    // Runs after the test body has returned, when the smart pointers local to it have released
    // their objects.
    void TearDown() override { CoUninitialize(); }

    // Goes through CoCreateInstance, so the registered module supplies the object. The calling
    // thread must have COM initialised.
    static CComPtr<IKItem> NewItem() {
        CComPtr<IKItem> item;
        EXPECT_EQ(CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                   reinterpret_cast<void**>(&item)),
                  S_OK);
        return item;
    }
    static CComPtr<IKEnum> NewEnum() {
        CComPtr<IKEnum> items;
        EXPECT_EQ(CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                   reinterpret_cast<void**>(&items)),
                  S_OK);
        return items;
    }
};

}  // namespace kitemstest
